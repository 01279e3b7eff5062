// One WebSocket over TCP, with or without TLS, behind a small interface so
// that the rest of the client does not depend on which. Internal; heavy headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ws_url.hpp"

namespace vq::signal::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

struct ReadOutcome {
  enum class Kind { binary, other, closed, eof, failed };
  Kind kind = Kind::failed;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint16_t> close_code;
  std::string error;
};

inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::size_t kBufferBytes = 131072;

class WsLink {
 public:
  virtual ~WsLink() = default;
  // Resolution, TCP (no delay), TLS and the opening handshake; the failing
  // layer's description on failure.
  virtual asio::awaitable<std::optional<std::string>> open(const WsUrl& url) = 0;
  virtual asio::awaitable<std::optional<std::string>> write(std::span<const std::uint8_t> bytes) = 0;
  virtual asio::awaitable<ReadOutcome> read() = 0;
  // Sends a Close frame without status code and waits at most `wait` for the answer.
  virtual asio::awaitable<void> close_without_code(std::chrono::milliseconds wait) = 0;
  // Closes the TCP connection at once; pending operations fail.
  virtual void drop() = 0;

  // Called on every frame that arrives, control frames included.
  std::function<void()> on_frame;
};

// Builds an unopened link; nothing (and the description) when the TLS client
// configuration cannot be built.
std::unique_ptr<WsLink> make_ws_link(const Strand& strand, bool tls, std::string& error);

}  // namespace vq::signal::detail
