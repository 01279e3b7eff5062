/*
 * Makes and checks random link names: a fixed prefix followed by hex digits. make_link_name()
 * writes lower case, while link_name_valid() takes either case.
 */
#include "vq-os/helper_link_name.hpp"

#include <cstdint>

#include <sys/random.h>

namespace vq::os {

bool link_name_valid(std::string_view name) {
  if (name.size() != kLinkNameLength || name.substr(0, kLinkNamePrefix.size()) != kLinkNamePrefix) return false;
  for (char c : name.substr(kLinkNamePrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> make_link_name() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // An error gives no name at all, rather than one with fewer random bytes.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kLinkNamePrefix);
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0x3F becomes "3f", so 16 bytes give 32 digits.
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

}  // namespace vq::os
