// The parts of a signalling URL that opening a WebSocket needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::signal::detail {

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // decimal
  std::string host_header;  // host[:port] as written, without user information
  std::string target;       // path and query, at least "/"
};

// Splits a URL the endpoint policy accepted; nothing when it has no usable
// host or port.
std::optional<WsUrl> parse_ws_url(std::string_view url, bool tls);

}  // namespace vq::signal::detail
