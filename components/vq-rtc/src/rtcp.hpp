// RTCP (RFC 3550, RFC 4585, RFC 5104) and transport-wide congestion control feedback: what we send
// (SR, SDES) and what a receiver sends us (RR, generic NACK, PLI, FIR, transport feedback).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vq-rtc/types.hpp"

namespace vq::rtc::rtcp {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // of 256
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};
struct ReceiverReport {
  std::uint32_t sender = 0;
  std::vector<ReportBlock> blocks;
};
struct Nack {
  std::uint32_t sender = 0, media = 0;
  std::vector<std::uint16_t> sequences;
};
struct Pli {
  std::uint32_t sender = 0, media = 0;
};
struct Fir {
  std::uint32_t sender = 0;
  std::vector<std::uint32_t> media;
};
struct TransportFeedback {
  std::uint32_t sender = 0, media = 0;
  std::uint16_t base_sequence = 0;
  std::uint8_t feedback_count = 0;
  // (transport sequence number, arrival time in microseconds on the receiver's clock) per packet
  // the feedback covers; no arrival time for packets not received.
  std::vector<std::pair<std::uint16_t, std::optional<std::int64_t>>> packets;
};

using Item = std::variant<ReceiverReport, Nack, Pli, Fir, TransportFeedback>;

// Parses a compound packet; stops at the first malformed part (what came before is kept).
std::vector<Item> parse(ByteView compound);

Bytes build_sender_report(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_timestamp, std::uint32_t packets,
                          std::uint32_t octets);
Bytes build_sdes_cname(std::uint32_t ssrc, const std::string& cname);
// Receiver-side messages, for tests and tools.
Bytes build_nack(std::uint32_t sender, std::uint32_t media, const std::vector<std::uint16_t>& sequences);
Bytes build_pli(std::uint32_t sender, std::uint32_t media);
Bytes build_receiver_report(std::uint32_t sender, const ReportBlock& block);
// Transport feedback with every listed packet received (arrival in microseconds), or lost (none).
Bytes build_transport_feedback(std::uint32_t sender, std::uint32_t media, std::uint16_t base_sequence,
                               std::uint8_t count,
                               const std::vector<std::optional<std::int64_t>>& arrivals_us);

}  // namespace vq::rtc::rtcp
