// RTP packets and the payload formats we send: H.264 (RFC 6184, packetization mode 1: single NAL
// unit packets and FU-A), AV1 (the AV1 RTP payload format: aggregation header, length-prefixed
// OBU elements) and Opus (RFC 7587: one frame per packet).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "vq-rtc/types.hpp"

namespace vq::rtc {

struct RtpHeader {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

struct HeaderExtension {
  std::uint8_t id = 0;  // 1..14 (one-byte form, RFC 8285)
  Bytes data;           // 1..16 bytes
};

// The playout-delay extension's three bytes: the lower and the upper bound, 12 bits each in 10 ms
// steps (rounded down, capped at 40.95 s; the upper bound never below the lower).
Bytes playout_delay_data(std::chrono::milliseconds min, std::chrono::milliseconds max);

// Builds an RTP packet. Returns the offset of each extension's data in the packet, in order.
Bytes build_rtp(const RtpHeader& header, const std::vector<HeaderExtension>& extensions, ByteView payload,
                std::vector<std::size_t>* extension_offsets = nullptr);

struct RtpView {
  RtpHeader header;
  std::size_t payload_offset = 0;
};
// Parses the fixed header, CSRCs and extension block (no padding removal).
std::optional<RtpView> parse_rtp(ByteView packet);

// The NAL units of an Annex-B byte stream (start codes of three or four bytes), without start codes.
std::vector<ByteView> split_annexb(ByteView stream);

// One frame's RTP payloads; the last carries the marker bit.
std::vector<Bytes> packetize_h264(ByteView annexb_frame, std::size_t max_payload);
// Whether an Annex-B frame holds an IDR slice (a key frame).
bool h264_has_idr(ByteView annexb_frame);
// A temporal unit of OBUs in low-overhead form (each with its size field). new_sequence marks a key
// frame that starts with a sequence header (the N bit).
std::vector<Bytes> packetize_av1(ByteView temporal_unit, std::size_t max_payload, bool new_sequence);
// Whether a temporal unit carries a sequence header OBU (a key frame starting a coded video sequence).
bool av1_has_sequence_header(ByteView temporal_unit);

}  // namespace vq::rtc
