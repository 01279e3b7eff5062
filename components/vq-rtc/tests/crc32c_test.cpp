// CRC-32C and the SCTP packet checksum.
#include <gtest/gtest.h>

#include <numeric>
#include <string_view>

#include "crc32c.hpp"
#include "vq-rtc/types.hpp"

using namespace vq::rtc;

namespace {

// The view's length leaves out the literal's terminating NUL, so "123456789" gives nine bytes.
Bytes of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bit by bit, as the polynomial defines it.
std::uint32_t reference_crc(const Bytes& b) {
  // Starting from all ones and inverting at the end makes empty input give 0, as the first known
  // vector expects.
  std::uint32_t c = ~0u;
  for (auto byte : b) {
    c ^= byte;
    // Bits leave from the low end, so the polynomial is in its reflected form.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

}  // namespace

TEST(Crc32c, KnownVectors) {
  Bytes ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < 32; ++i) descending[i] = static_cast<std::uint8_t>(31 - i);
  const struct {
    Bytes data;
    std::uint32_t crc;
  } cases[] = {
      {{}, 0},
      {of("123456789"), 0xE3069283},
      {Bytes(32, 0x00), 0x8A9136AA},
      {Bytes(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32c(c.data.data(), c.data.size()), c.crc) << c.data.size();
}

TEST(Crc32c, EveryLengthAndAlignmentAndContinuation) {
  Bytes big(300);
  // The multiplier is odd, so the values repeat only after 256 bytes: 7, 138, 13 and so on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t start : {0, 1, 3, 7}) {
    for (std::size_t n = 0; n + start <= 80; ++n) {
      // The reference runs on a copy, while crc32c reads in place at the shifted address.
      const Bytes part(big.begin() + static_cast<long>(start), big.begin() + static_cast<long>(start + n));
      ASSERT_EQ(crc32c(big.data() + start, n), reference_crc(part)) << start << " " << n;
    }
  }
  for (std::size_t split : {0, 1, 9, 150, 300}) {
    const auto first = crc32c(big.data(), split);
    // The finished CRC of the first part seeds the second; at split 300 the second part is empty
    // and must return it unchanged.
    EXPECT_EQ(crc32c(big.data() + split, big.size() - split, first), reference_crc(big)) << split;
  }
}

TEST(SctpChecksum, WrittenLeastSignificantByteFirstOverTheZeroedField) {
  // A packet whose checksum field holds 0d 38 1f a8 on the wire.
  Bytes packet(48);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The field, bytes 8 to 11, still holds filler here (59, 66, 73, 80).
  sctp_write_checksum(packet.data(), packet.size());
  EXPECT_EQ(Bytes(packet.begin() + 8, packet.begin() + 12), (Bytes{0x0d, 0x38, 0x1f, 0xa8}));
  EXPECT_TRUE(sctp_checksum_valid(packet.data(), packet.size()));
  // Any changed byte, in the header or after it, and a packet too short for the header.
  for (std::size_t at : {0, 8, 11, 12, 47}) {
    // A fresh copy each time keeps the damage to a single bit.
    Bytes bad = packet;
    bad[at] ^= 0x01;
    EXPECT_FALSE(sctp_checksum_valid(bad.data(), bad.size())) << at;
  }
  // One byte short of the 12-byte header, whose last four bytes are the checksum.
  EXPECT_FALSE(sctp_checksum_valid(packet.data(), 11));
}
