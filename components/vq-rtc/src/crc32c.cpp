/*
 * Computes CRC-32C over one or more runs of bytes and applies it to SCTP packets. The public
 * functions go through update, which picks the SSE4.2 or the table version at run time; both must
 * give the same result for any split of the input. The register stays inverted between runs, and
 * only the outermost functions invert it on the way in and out.
 */
#include "crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define VQ_CRC32C_SSE42 1
#endif

namespace vq::rtc {
namespace {

constexpr std::size_t kChecksumOffset = 8;  // in the 12-byte common header
constexpr std::size_t kHeader = 12;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The polynomial is in reflected form, so bits leave at the low end; entry i is what eight
    // such steps make of the byte i.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

// Both work on the register (inverted) form of the CRC.
std::uint32_t update_portable(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#ifdef VQ_CRC32C_SSE42
// The attribute enables the instructions for this function alone, so it may be called only after
// have_sse42 says yes. On x86-64, 13 bytes are taken as 8, 4 and 1.
__attribute__((target("sse4.2"))) std::uint32_t update_sse42(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  std::uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    // Copied because p may be unaligned.
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
  }
  c = static_cast<std::uint32_t>(c64);
#endif
  for (; n >= 4; n -= 4, p += 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    c = _mm_crc32_u32(c, v);
  }
  for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
  return c;
}

bool have_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

std::uint32_t update(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
#ifdef VQ_CRC32C_SSE42
  if (have_sse42()) return update_sse42(c, p, n);
#endif
  return update_portable(c, p, n);
}

// Of the packet with its checksum field taken as zero.
std::uint32_t packet_crc(const std::uint8_t* packet, std::size_t n) {
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t c = update(~0u, packet, kChecksumOffset);
  c = update(c, kZero, sizeof kZero);
  c = update(c, packet + kHeader, n - kHeader);
  return ~c;
}

}  // namespace

// A previous of 0 becomes the all-ones starting register. Given the CRC of "ab" as previous, the
// bytes "c" yield the CRC of "abc"; an empty run returns previous unchanged.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t n, std::uint32_t previous) {
  return ~update(~previous, data, n);
}

// The field holds the CRC least significant byte first.
void sctp_write_checksum(std::uint8_t* packet, std::size_t n) {
  // A packet too short to hold the field is left untouched.
  if (n < kHeader) return;
  const std::uint32_t crc = packet_crc(packet, n);
  for (int i = 0; i < 4; ++i) packet[kChecksumOffset + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

bool sctp_checksum_valid(const std::uint8_t* packet, std::size_t n) {
  if (n < kHeader) return false;
  const std::uint32_t crc = packet_crc(packet, n);
  for (int i = 0; i < 4; ++i)
    if (packet[kChecksumOffset + i] != static_cast<std::uint8_t>(crc >> (8 * i))) return false;
  return true;
}

}  // namespace vq::rtc
