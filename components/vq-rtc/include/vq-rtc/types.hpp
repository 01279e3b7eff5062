// Basic values shared by every layer of the WebRTC stack.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::rtc {

// Instants come from the owner of a session; nothing in the stack reads a clock.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An IPv4 socket address (the stack handles UDP over IPv4 only).
struct SocketAddr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  std::string ip_text() const;
  std::string to_string() const;  // "a.b.c.d:port"
  std::uint32_t ip_u32() const {
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
  }
  static std::optional<SocketAddr> parse_ip(std::string_view ip_text, std::uint16_t port);
};

// The error of a failed stack operation: a display text.
struct Error {
  std::string text;
};

// One datagram as the owner of the socket sees it.
struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  Bytes bytes;
};

}  // namespace vq::rtc
