// Big-endian reads and appends, as every network header here is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq-rtc/types.hpp"

namespace vq::rtc {

inline std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t rd32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void wr16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void wr32(Bytes& b, std::uint32_t v) {
  wr16(b, static_cast<std::uint16_t>(v >> 16));
  wr16(b, static_cast<std::uint16_t>(v));
}
// Overwrites two bytes at an offset already written.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace vq::rtc
