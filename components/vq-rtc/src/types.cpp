/*
 * Turns IPv4 socket addresses into dotted text and back; parsing reads only the address, and the
 * caller supplies the port.
 */
#include "vq-rtc/types.hpp"

#include <charconv>

namespace vq::rtc {

std::string SocketAddr::ip_text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string SocketAddr::to_string() const { return ip_text() + ":" + std::to_string(port); }

std::optional<SocketAddr> SocketAddr::parse_ip(std::string_view text, std::uint16_t port) {
  SocketAddr a;
  a.port = port;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    unsigned v = 0;
    auto [q, ec] = std::from_chars(p, end, v);
    // The length limit refuses padded parts such as 0001, which the range check alone would pass;
    // 010 is accepted and read as decimal 10.
    if (ec != std::errc{} || v > 255 || q - p > 3) return std::nullopt;
    a.ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    p = q;
    if (i < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return a;
}

}  // namespace vq::rtc
