// The loss cap: per-peer targets from the send-side estimate, loss limits from the receiver's loss
// reports, the overall target of the one screen encoding, and the bandwidth-drop hold.
// Pure arithmetic on a peer's rate state; the driver supplies instants and statistics.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "vq-transport/types.hpp"

namespace vq::transport {

struct PeerRates {
  std::optional<std::uint32_t> target;
  // The bandwidth estimate the target was taken from, bit/s.
  std::optional<std::uint64_t> estimate;
  std::optional<std::uint32_t> loss_limit;
  bool severe = false;
  bool severe_seen = false;
  // The limit was lowered at the last report: the losses of the next one were mostly of what
  // was sent before.
  bool limit_fresh = false;
  // When the target last fell by a tenth or more, or a loss limit was set or lowered: the
  // packets sent before then were sent at the rate that this answered.
  std::optional<Instant> lowered_at;
  bool key_frame_pending = false;
  std::uint64_t audio_bytes = 0;
  std::uint64_t screen_payload = 0;
  std::optional<std::pair<Instant, std::uint64_t>> audio_sample;
  std::uint64_t audio_rate = 0;
  struct Snapshot {
    std::uint64_t egress = 0;
    std::uint64_t payload = 0;
    std::uint64_t resent = 0;
    std::uint64_t held = 0;
    Instant at{};
  };
  std::optional<Snapshot> egress_snapshot;
  // What left beyond the payload handed in (headers, repairs, padding), per mille of all that left;
  // smoothed.
  std::uint32_t overhead_share = 0;
  std::deque<std::pair<Instant, std::uint32_t>> hold_window;
  std::optional<std::pair<Instant, std::uint32_t>> hold;  // start, held maximum
};

// 95 % of the estimate's ceiling, clamped to 150,000 .. 20,000,000.
std::uint32_t target_from_estimate(double estimate);
// Stores a new per-peer target; a fall of a tenth or more is noted as the rate lowered.
void set_target(PeerRates& rates, std::uint32_t target, Instant now);

struct EgressReport {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_resent = 0;
  std::optional<double> loss_fraction;
  Instant at{};
  // When the first packet the loss report covers was sent, if known.
  std::optional<Instant> loss_sent_from;
  // Bytes waiting in the pacer: handed in before, they leave after.
  std::uint64_t held = 0;
};
// Audio sampler, egress and overhead rates, loss limit. The caller then runs the cap; when the
// result is true a key frame is to be asked for (recovery after severe loss).
bool update_from_egress(PeerRates& rates, const EgressReport& report, Instant now);
// After each audio frame written: a new smoothed audio rate at most every 250 ms.
void sample_audio(PeerRates& rates, Instant now);

// The pacing rate given to the peer's session: from its target, lowered by a severe loss limit.
std::uint32_t peer_cap(const PeerRates& rates);
// The value a connected peer with a target contributes to the overall target; none otherwise.
std::optional<std::uint32_t> peer_value(const PeerRates& rates, bool connected);

// The report decision of the overall target: the value to report, or none when the change from the
// last report is under 5 %.
std::optional<std::uint32_t> report_overall(std::optional<std::uint32_t>& previous, std::uint32_t overall);

// The bandwidth-drop hold; with no target only answers whether a hold is present.
bool update_drop_hold(PeerRates& rates, Instant now, std::optional<std::uint32_t> target);

}  // namespace vq::transport
