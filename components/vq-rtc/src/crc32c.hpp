// CRC-32C (Castagnoli), the checksum of SCTP's common header (RFC 9260 appendix A), computed with
// the processor's CRC32 instruction where there is one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq::rtc {

// The CRC-32C of n bytes; `previous` continues an earlier result over the bytes that follow it.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t n, std::uint32_t previous = 0);

// Writes the checksum of an SCTP packet (common header and chunks) into its header.
void sctp_write_checksum(std::uint8_t* packet, std::size_t n);
// Whether the packet carries the checksum of its contents. False for a packet shorter than the header.
bool sctp_checksum_valid(const std::uint8_t* packet, std::size_t n);

}  // namespace vq::rtc
