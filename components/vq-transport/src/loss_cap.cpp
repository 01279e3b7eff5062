#include "loss_cap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vq::transport {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}
std::uint32_t sat32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The least target; also the least egress rate whose reported losses set a loss limit.
constexpr std::uint64_t kLeastTarget = 150'000;

}  // namespace

std::uint32_t target_from_estimate(double estimate) {
  std::uint64_t e = 0;
  if (!std::isnan(estimate) && estimate > 0) {
    double c = std::ceil(estimate);
    e = c >= 18446744073709551615.0 ? kU64Max : static_cast<std::uint64_t>(c);
  }
  std::uint64_t t = sat_mul(e, 95);
  t = t == kU64Max ? kU32Max : t / 100;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min(t, kU32Max), kLeastTarget, 20'000'000));
}

void set_target(PeerRates& r, std::uint32_t target, Instant now) {
  if (r.target && std::uint64_t{target} * 10 <= std::uint64_t{*r.target} * 9) r.lowered_at = now;
  r.target = target;
}

void sample_audio(PeerRates& r, Instant now) {
  if (!r.audio_sample) {
    r.audio_sample = {now, r.audio_bytes};
    return;
  }
  auto [at, bytes] = *r.audio_sample;
  if (now - at < std::chrono::milliseconds(250)) return;
  auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - at).count(), 1);
  std::uint64_t rate = sat_mul(sub0(r.audio_bytes, bytes), 8'000'000) / static_cast<std::uint64_t>(us);
  r.audio_rate = r.audio_rate / 2 + rate / 2 + ((r.audio_rate % 2 + rate % 2) / 2);
  r.audio_sample = {now, r.audio_bytes};
}

bool update_from_egress(PeerRates& r, const EgressReport& report, Instant now) {
  sample_audio(r, now);
  std::uint64_t rate = 0;
  std::optional<std::uint64_t> elapsed_ms;
  if (r.egress_snapshot) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(report.at - r.egress_snapshot->at).count();
    if (ms > 0) elapsed_ms = static_cast<std::uint64_t>(ms);
  }
  if (elapsed_ms) {
    const auto& s = *r.egress_snapshot;
    rate = sat_mul(sub0(report.bytes_sent, s.egress), 8000) / *elapsed_ms;
    // Sending overhead: what left beyond the payload handed in (headers, retransmissions, padding).
    // What the pacer held at the last report and sent since was handed in before it: after a fall
    // of the rate the pacer drains frames made for the old one, and counted as overhead they took
    // up to 30 % off the encoder's target for two seconds and more, just when the picture starts
    // again at the new rate.
    std::uint64_t sent = sub0(report.bytes_sent, s.egress);
    std::uint64_t resent = sub0(report.bytes_resent, s.resent);
    std::uint64_t handed = sub0(r.screen_payload, s.payload);
    std::uint64_t payload = sub0(handed > kU64Max - s.held ? kU64Max : handed + s.held, report.held);
    std::uint64_t total = sent > kU64Max - resent ? kU64Max : sent + resent;
    // Kept as a share of what left, not as a rate: headers and repairs go with the rate, and a rate
    // measured before a fall, smoothed, took 15-20 % off the new target for two to three seconds.
    // A thin stream (a still screen, its frames' last packets sent again as probes) is mostly
    // headers and copies: its share would take up to 30 % off the first frames once the screen
    // moves again, so only a stream of some size is measured.
    if (total > 0 && rate >= kLeastTarget) {
      std::uint64_t d = sub0(total, payload);
      std::uint64_t o = std::min<std::uint64_t>(sat_mul(d, 1000) / total, 1000);
      r.overhead_share = static_cast<std::uint32_t>((std::uint64_t{r.overhead_share} + o) / 2);
    }
  }
  r.egress_snapshot = PeerRates::Snapshot{report.bytes_sent, r.screen_payload, report.bytes_resent, report.held, report.at};

  if (report.loss_fraction && r.target) {
    double f = *report.loss_fraction;
    const bool fresh = std::exchange(r.limit_fresh, false);
    // A thin stream (a still screen: a few packets a second) says little about the link: one
    // lost packet of three in a report is a third lost, and a limit from its tiny egress rate
    // would hold the pacer at a trickle that the next change then waits behind.
    // Losses of packets sent before the rate was last lowered were answered by that: taken
    // again against the lower rate of now, one drop of the link would hold the picture at a
    // fraction of what the link carries for many seconds.
    const bool answered = report.loss_sent_from && r.lowered_at && *report.loss_sent_from < *r.lowered_at;
    if (answered && f >= 0.02) {
      // Not a clean report either: the limit does not grow.
    } else if (rate >= kLeastTarget && f > 0.1) {
      auto p = static_cast<std::uint64_t>(std::llround(std::min(f, 1.0) * 1000));
      std::uint32_t limit = sat32(sat_mul(sat_mul(rate, 1000 - p), 950) / 1'000'000);
      // Right after a new limit the egress rate has already fallen because of it, and the
      // losses reported are still those of before: lowering again from that rate would
      // compound the one decision into many.
      if (!r.loss_limit || (!fresh && limit < *r.loss_limit)) {
        r.loss_limit = limit;
        r.limit_fresh = true;
        r.lowered_at = now;
      }
      if (f >= 0.3) {
        r.severe = true;
        r.severe_seen = true;
      }
    } else if (f < 0.02) {
      if (r.severe_seen) {
        r.severe_seen = false;
        r.key_frame_pending = true;
      }
      // The severe loss is over: the pacer follows the estimate again and the target is held
      // to three quarters at least, while the limit grows back. Held at the limit instead, the
      // rate stayed far below a link that no longer lost anything for many seconds.
      r.severe = false;
      if (r.loss_limit) {
        std::uint32_t grown = sat32(sat_mul(*r.loss_limit, 1150) / 1000);
        if (grown < *r.target) {
          r.loss_limit = grown;
        } else {
          r.loss_limit.reset();
          r.severe = false;
        }
      }
    }
  }
  bool key = r.key_frame_pending;
  r.key_frame_pending = false;
  return key;
}

std::uint32_t peer_cap(const PeerRates& r) {
  // The pacer releases media at the estimate behind the target: no faster, since what leaves
  // faster than the link stands in its router's queue (half as fast again held 20-30 ms there at
  // 3 Mbit/s, and a short router's queue dropped it), and no slower than the target needs. Before
  // a first estimate: 8 Mbit/s.
  std::uint64_t base = 8'000'000;
  if (r.target) base = std::max(std::uint64_t{*r.target} * 100 / 95, std::min(r.estimate.value_or(0), kU32Max));
  if (r.loss_limit && r.severe) return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{*r.loss_limit} * 100 / 95, base));
  return static_cast<std::uint32_t>(base);
}

std::optional<std::uint32_t> peer_value(const PeerRates& r, bool connected) {
  if (!connected || !r.target) return std::nullopt;
  std::uint64_t t = *r.target;
  std::uint64_t lower = t * (r.severe ? 250 : 750) / 1000;
  std::uint64_t clamped = r.loss_limit ? std::max<std::uint64_t>(lower, std::min<std::uint64_t>(*r.loss_limit, t)) : t;
  std::uint64_t reduced = clamped - clamped * std::min<std::uint32_t>(r.overhead_share, 300) / 1000;
  if (r.audio_rate > kU32Max) return 150'000;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(sub0(reduced, r.audio_rate), 150'000));
}

std::optional<std::uint32_t> report_overall(std::optional<std::uint32_t>& previous, std::uint32_t overall) {
  if (previous) {
    std::uint64_t p = *previous;
    std::uint64_t diff = overall > p ? overall - p : p - overall;
    if (diff * 1000 < p * 50) return std::nullopt;
  }
  previous = overall;
  return overall;
}

bool update_drop_hold(PeerRates& r, Instant now, std::optional<std::uint32_t> target) {
  if (!target) return r.hold.has_value();
  std::uint32_t t = *target;
  while (!r.hold_window.empty() && now - r.hold_window.front().first > std::chrono::seconds(2)) r.hold_window.pop_front();
  if (r.hold_window.empty() || r.hold_window.back().second != t) r.hold_window.emplace_back(now, t);
  std::uint32_t m = 0;
  for (const auto& s : r.hold_window) m = std::max(m, s.second);
  if (std::uint64_t{t} * 1000 < std::uint64_t{m} * 500) {
    if (!r.hold) r.hold = std::pair{now, m};
    else r.hold->second = std::max(r.hold->second, m);
  } else if (!r.hold) {
    return false;
  }
  auto [h, held] = *r.hold;
  auto since = now - h;
  if (since < std::chrono::seconds(30) &&
      (std::uint64_t{t} * 1000 < std::uint64_t{held} * 700 || since < std::chrono::seconds(2)))
    return true;
  r.hold.reset();
  return false;
}

}  // namespace vq::transport
