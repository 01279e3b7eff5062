#include "bandwidth_estimator.hpp"

#include <algorithm>
#include <cmath>

namespace vq::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kGroupSpanUs = 5000;
constexpr std::size_t kTrendWindow = 20;
constexpr double kTrendGain = 4.0;
// Low, so that a probe past the link is seen while its queue is short (at 12.5 the queue stood at
// 45-90 ms before the back-off); the jitter that a low threshold also lets through backs nothing
// off without a standing queue (kJitterQueueMs).
constexpr double kOveruseThresholdMs = 6;
constexpr Duration kOveruseTime = 10ms;
constexpr std::size_t kMaxTrendDeltas = 60;
constexpr std::int64_t kAckedWindowUs = 500'000;
constexpr Duration kLossWindow = 1s;
// Fewer packets than this in the loss window decide nothing.
constexpr std::size_t kLossMinPackets = 20;
constexpr double kBackOff = 0.85;
// A back-off also drains what the link's queue holds beyond this, within about a second, but
// never below half of what arrives.
constexpr double kQueueAllowanceS = 0.05;
constexpr double kDeepestBackOff = 0.5;
constexpr double kJitterQueueMs = 20;
// A packet lost right after one that waited this long in the queue was dropped by a full router
// (a frame's own packets wait a few milliseconds behind each other).
constexpr double kOverflowQueueMs = 10;
// A full router drops the tail of a burst, more than one packet; a path that loses one now and
// then may lose it behind a receiver's late stamps.
constexpr std::size_t kOverflowLeastLost = 2;
// Of its estimate, what a stream sends at least for its losses behind a queue to count.
constexpr double kOverflowShare = 0.7;
constexpr std::int64_t kStandingWindowUs = 150'000;
// A queue that stands this long and still grows, under a stream that sends most of its estimate.
// At 10 ms, on a busy computer's 3 Mbit/s router, ours' queue stood at 15-20 ms (p95) before the
// back-off came; at 6, at 13-16.
constexpr double kCreepQueueMs = 6;
// Within this after a back-off for a creep its queue has drained (see update_rate); one that
// still stands this long by then is the path's own delay.
constexpr Duration kCreepDrainTime = 1s;
constexpr double kPathDelayGrewMs = 5;
constexpr double kFullQueueMs = 100;
constexpr std::int64_t kBaseBucketUs = 1'000'000;
// Thirty seconds: a sender that holds the link's rate exactly keeps a queue that never drains,
// and a shorter memory would take that queue for the path's own delay.
constexpr std::size_t kBaseBuckets = 30;
// How long a change of rate takes to show in the delay signal: about a round trip and the lag of
// the trend. A second back-off within one over-use episode waits at least this long.
constexpr Duration kResponseTime = 300ms;
// Near the capacity the rate grows by a packet per response time or 4 % a second, whichever is
// more; far below it by four fifths of the way a second. Past it (what the link carried at the
// last back-offs) by a packet per response time or 1 % a second: each probe past the link fills
// the router's queue until its back-off, and at 4 % a second the probes came every five seconds
// and reached a tenth past the link. A link that grew is still found once the rate is well past
// the capacity, up to a few seconds later than at 4 %.
constexpr double kPacketBits = 1200 * 8;
constexpr double kNearGrowth = 0.04;
constexpr double kPastGrowth = 0.01;
constexpr double kFarGrowth = 0.08;
constexpr double kCapacityCatchUp = 0.8;
// Until the first back-off (the start of a call) the rate grows by a quarter a second.
constexpr double kStartGrowth = 0.25;
// Without losses the loss-based part grows by a quarter a second, or by half of its distance to
// the delay-based part a second when that is more.
constexpr double kLossRecovery = 0.25;
constexpr double kLossCatchUp = 0.5;
// Sending under this share of the estimate is being application-limited; the send rate is
// measured over kSendWindow.
constexpr double kApplicationLimited = 0.5;
constexpr Duration kSendWindow = 500ms;
constexpr double kThinLoss = 0.4;
// Reports missing for packets sent over this long are a pause of the feedback, not a report or
// two lost; after one the acknowledged rate counts the packets after it once they span this.
constexpr Duration kFeedbackGap = 250ms;
constexpr std::int64_t kLeastAckedSpanUs = 20'000;
// Reports whose newest arrivals are closer together than this are one look at the queue, and
// so are reports that reach us within this of each other: a receiver that stalled sends what it
// held back all at once.
constexpr std::int64_t kSecondLookUs = 10'000;
constexpr Duration kSecondLook = 10ms;
// Nothing sent for this long is a pause of our own sending.
constexpr Duration kSendPause = 250ms;
constexpr std::size_t kLeastAckedPackets = 4;
// A link that falls far below what we send: over the last 60 ms of arrivals (at least 30 ms and
// 8 packets of them) the packets came at under half the estimate while the queue grew past
// 50 ms. The delay trend sees it only once frames have crossed whole, and a frame sent for the
// old rate takes ten times as long at a tenth of it; the standing queue only once the router's
// queue is full and dropping.
constexpr std::int64_t kFallWindowUs = 60'000;
constexpr std::int64_t kFallLeastSpanUs = 30'000;
constexpr std::size_t kFallLeastPackets = 8;
constexpr double kFallShare = 0.5;
constexpr double kFallQueueMs = 50;
// For a stream that sends little: its packets came at under this share of the rate they were
// sent at (a window that holds the ends of two frames sees about half the stretch of one).
constexpr double kStretchShare = 0.7;
// A packet that waited less than this longer than the quickest of the last half second found the
// link idle, or nearly: a frame's own packets, sent half as fast again as the link, wait a few
// milliseconds behind each other.
constexpr std::int64_t kIdleQueueUs = 5'000;
constexpr std::int64_t kBusyLeastSpanUs = 100'000;
constexpr std::size_t kBusyLeastPackets = 8;
constexpr double kBusyAgreesShare = 0.8;

std::int64_t micros(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

BandwidthEstimator::BandwidthEstimator(std::uint64_t initial_bps)
    : delay_rate_(static_cast<double>(std::clamp(initial_bps, kMinBitrate, kMaxBitrate))),
      loss_rate_(delay_rate_) {}

std::uint64_t BandwidthEstimator::estimate() const {
  return std::clamp(static_cast<std::uint64_t>(std::min(delay_rate_, loss_rate_)), kMinBitrate, kMaxBitrate);
}

std::int64_t BandwidthEstimator::unwrap(std::uint16_t seq) {
  if (!last_unwrapped_) {
    last_unwrapped_ = seq;
    return seq;
  }
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last_unwrapped_)));
  const std::int64_t value = *last_unwrapped_ + diff;
  if (value > *last_unwrapped_) last_unwrapped_ = value;
  return value;
}

void BandwidthEstimator::on_packet_sent(std::uint16_t transport_sequence, Instant at, std::size_t bytes) {
  const std::int64_t seq = unwrap(transport_sequence);
  if (last_sent_at_ && at - *last_sent_at_ >= kSendPause) send_pause_end_us_ = micros(at);
  last_sent_at_ = at;
  sent_[static_cast<std::size_t>(seq) % sent_.size()] = Sent{seq, at, bytes};
  recent_sends_.emplace_back(at, bytes);
  recent_bytes_ += bytes;
  while (recent_sends_.front().first <= at - kSendWindow) {
    recent_bytes_ -= recent_sends_.front().second;
    recent_sends_.pop_front();
  }
  send_rate_ = static_cast<double>(recent_bytes_) * 8.0 / std::chrono::duration<double>(kSendWindow).count();
}

bool BandwidthEstimator::application_limited() const {
  return send_rate_ < kApplicationLimited * std::min(delay_rate_, loss_rate_);
}

bool BandwidthEstimator::on_feedback(const rtcp::TransportFeedback& fb, Instant now) {
  // Unwrap against what we sent, without moving the send-side counter.
  const auto ours_of = [&](std::uint16_t seq16) -> const Sent* {
    std::int64_t seq = seq16;
    if (last_unwrapped_) {
      const auto diff =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(seq16 - static_cast<std::uint16_t>(*last_unwrapped_)));
      seq = *last_unwrapped_ + diff;
    }
    if (seq < 0) return nullptr;
    const Sent& s = sent_[static_cast<std::size_t>(seq) % sent_.size()];
    return s.sequence == seq ? &s : nullptr;  // not ours, or too old
  };
  // A hole before this report's first packet: reports for what we sent meanwhile never came.
  std::optional<std::int64_t> first, last;
  for (const auto& [seq16, arrival] : fb.packets)
    if (const Sent* s = ours_of(seq16)) {
      first = std::min(first.value_or(s->sequence), s->sequence);
      last = std::max(last.value_or(s->sequence), s->sequence);
    }
  if (!first) return false;
  bool gap = false;
  if (reported_through_ && *first > *reported_through_ + 1) {
    const Sent& after = sent_[static_cast<std::size_t>(*reported_through_ + 1) % sent_.size()];
    const Sent& before = sent_[static_cast<std::size_t>(*first - 1) % sent_.size()];
    gap = after.sequence == *reported_through_ + 1 && before.sequence == *first - 1 && before.at - after.at >= kFeedbackGap;
  }
  // Reports that come late after a pause while we kept sending (a still screen's come seconds
  // apart, each of one small burst sent just before).
  if (last_feedback_at_ && now - *last_feedback_at_ >= kFeedbackGap && reported_through_ && !recent_sends_.empty()) {
    const Sent& after = sent_[static_cast<std::size_t>(*reported_through_ + 1) % sent_.size()];
    if (after.sequence == *reported_through_ + 1 && recent_sends_.back().first - after.at >= kFeedbackGap) gap = true;
  }
  if (gap) {
    acked_.clear();
    after_feedback_gap_ = true;
    first_after_gap_us_.reset();
  }
  last_feedback_at_ = now;
  reported_through_ = std::max(reported_through_.value_or(*last), *last);

  std::size_t lost = 0, total = 0, ours = 0;
  std::optional<double> last_queue_ms;
  std::size_t overflowed = 0;
  for (const auto& [seq16, arrival] : fb.packets) {
    const Sent* found = ours_of(seq16);
    if (!found) continue;
    const Sent& s = *found;
    ++ours;
    // A loss decision answers the losses of everything sent before it: those still being
    // reported count no more.
    const bool counts = !last_loss_decrease_ || s.at >= *last_loss_decrease_;
    if (counts) ++total;
    if (!arrival) {
      if (counts) ++lost;
      // Lost behind a queue: the packet before it waited long enough that the router's queue
      // was full, not the path losing one at random.
      if (last_queue_ms && *last_queue_ms >= kOverflowQueueMs) ++overflowed;
      continue;
    }
    acked_.push_back({*arrival, micros(s.at), s.bytes});
    recent_arrivals_.push_back({*arrival, micros(s.at), s.bytes});
    newest_arrival_us_ = std::max(newest_arrival_us_, *arrival);
    if (after_feedback_gap_ && !first_after_gap_us_) first_after_gap_us_ = *arrival;
    update_delay(micros(s.at), *arrival, now);
    last_queue_ms = queue_ms_;
  }
  if (ours == 0) return false;
  overflow_ = overflowed >= kOverflowLeastLost;

  falling_link_bps_.reset();
  falling_below_sent_ = false;
  if (!recent_arrivals_.empty()) {
    const std::int64_t newest_us = newest_arrival_us_;
    while (recent_arrivals_.front().arrival_us < newest_us - kFallWindowUs) recent_arrivals_.pop_front();
    std::int64_t oldest_us = newest_us;
    std::int64_t first_sent_us = recent_arrivals_.front().send_us, last_sent_us = first_sent_us;
    std::size_t bytes = 0;
    for (const auto& a : recent_arrivals_) {
      oldest_us = std::min(oldest_us, a.arrival_us);
      first_sent_us = std::min(first_sent_us, a.send_us);
      last_sent_us = std::max(last_sent_us, a.send_us);
      bytes += a.bytes;
    }
    const std::int64_t span = newest_us - oldest_us;
    if (recent_arrivals_.size() >= kFallLeastPackets && span >= kFallLeastSpanUs && queue_ms_ >= kFallQueueMs) {
      const double counted = static_cast<double>(bytes - recent_arrivals_.front().bytes) * 8e6;
      const double rate = counted / static_cast<double>(span);
      if (rate < kFallShare * std::min(delay_rate_, loss_rate_)) {
        falling_link_bps_ = rate;
        const std::int64_t sent_span = last_sent_us - first_sent_us;
        falling_below_sent_ = sent_span <= 0 || rate < kStretchShare * counted / static_cast<double>(sent_span);
      }
    }
  }

  // Acknowledged bitrate over the last half second of arrivals.
  const std::int64_t newest = acked_.empty() ? 0 : acked_.back().arrival_us;
  while (!acked_.empty() && acked_.front().arrival_us < newest - kAckedWindowUs) acked_.pop_front();
  if (!acked_.empty()) {
    std::size_t bytes = 0;
    std::int64_t first_send = acked_.front().send_us, last_send = first_send;
    for (const auto& a : acked_) {
      bytes += a.bytes;
      first_send = std::min(first_send, a.send_us);
      last_send = std::max(last_send, a.send_us);
    }
    const std::int64_t arrivals = newest - acked_.front().arrival_us;
    if (after_feedback_gap_ && newest - first_after_gap_us_.value_or(newest) < kAckedWindowUs) {
      // Since a pause of the feedback: the packets after the first over the time they took to
      // arrive (a half second's window would count the pause as a link that passed nothing).
      acked_trusted_ = acked_.size() >= kLeastAckedPackets && arrivals >= kLeastAckedSpanUs;
      if (acked_trusted_) {
        const auto counted = static_cast<double>(bytes - acked_.front().bytes) * 8e6;
        acked_bps_ = static_cast<std::uint64_t>(counted / static_cast<double>(arrivals));
        sent_bps_ = counted / static_cast<double>(std::max<std::int64_t>(last_send - first_send, kLeastAckedSpanUs));
      }
    } else {
      after_feedback_gap_ = false;
      acked_trusted_ = true;
      const std::int64_t span = std::max<std::int64_t>(arrivals, 100'000);
      acked_bps_ = static_cast<std::uint64_t>(static_cast<double>(bytes) * 8e6 / static_cast<double>(span));
      sent_bps_ = static_cast<double>(bytes) * 8e6 / static_cast<double>(std::max<std::int64_t>(last_send - first_send, 100'000));
    }
  } else if (after_feedback_gap_) {
    acked_trusted_ = false;
  }
  update_busy_rate();
  since_pause_bps_.reset();
  since_pause_unknown_ = false;
  // Until half a second of what was sent after the pause has been acknowledged.
  if (send_pause_end_us_ && !acked_.empty() && acked_.front().send_us < *send_pause_end_us_ + kAckedWindowUs) {
    std::size_t n = 0, bytes = 0, first_bytes = 0;
    std::int64_t first_arrival = 0, last_arrival = 0;
    for (const auto& a : acked_) {
      if (a.send_us < *send_pause_end_us_) continue;
      if (n == 0 || a.arrival_us < first_arrival) {
        first_arrival = a.arrival_us;
        first_bytes = a.bytes;
      }
      last_arrival = n == 0 ? a.arrival_us : std::max(last_arrival, a.arrival_us);
      bytes += a.bytes;
      ++n;
    }
    if (n >= 2 && last_arrival - first_arrival >= kLeastAckedSpanUs)
      since_pause_bps_ = static_cast<double>(bytes - first_bytes) * 8e6 / static_cast<double>(last_arrival - first_arrival);
    else
      since_pause_unknown_ = true;
  }

  loss_window_.emplace_back(now, std::make_pair(lost, total));
  while (!loss_window_.empty() && loss_window_.front().first < now - kLossWindow) loss_window_.pop_front();
  std::size_t wl = 0, wt = 0;
  for (const auto& [when, lt] : loss_window_) {
    wl += lt.first;
    wt += lt.second;
  }
  loss_ = wt ? static_cast<double>(wl) / static_cast<double>(wt) : 0.0;
  loss_packets_ = wt;

  // Nothing to judge by yet since a pause of the feedback: the next report decides.
  if (acked_trusted_) update_rate(now);
  return true;
}

void BandwidthEstimator::update_busy_rate() {
  busy_bps_.reset();
  if (acked_.size() < kBusyLeastPackets) return;
  // Against the least delay of the window, not of the last thirty seconds: after a fall a packet
  // takes longer to cross a slower link even when it finds it idle.
  std::int64_t least = acked_.front().arrival_us - acked_.front().send_us;
  for (const auto& a : acked_) least = std::min(least, a.arrival_us - a.send_us);
  // From the newest back to the last packet that found the link idle; its own bytes crossed
  // before the span begins.
  std::size_t bytes = 0, packets = 0;
  std::int64_t from_us = acked_.back().arrival_us, sent_from_us = acked_.back().send_us;
  for (auto it = acked_.rbegin(); it != acked_.rend(); ++it) {
    from_us = std::min(from_us, it->arrival_us);
    sent_from_us = std::min(sent_from_us, it->send_us);
    if (it->arrival_us - it->send_us - least < kIdleQueueUs) break;
    bytes += it->bytes;
    ++packets;
  }
  // Over the time they took to arrive, or to be sent when that was longer: a late-running
  // receiver stamps a batch of arrivals at once, and a busy link carries no faster than they left.
  const std::int64_t arrivals = acked_.back().arrival_us - from_us;
  if (packets < kBusyLeastPackets || arrivals < kBusyLeastSpanUs) return;
  const std::int64_t span = std::max(arrivals, acked_.back().send_us - sent_from_us);
  busy_bps_ = static_cast<double>(bytes) * 8e6 / static_cast<double>(span);
}

void BandwidthEstimator::update_delay(std::int64_t send_us, std::int64_t arrival_us, Instant now) {
  // The queue: this packet's one-way delay above the least of the last thirty seconds (the
  // two clocks differ by a constant that cancels out).
  const std::int64_t offset = arrival_us - send_us;
  if (base_delay_.empty() || arrival_us - base_delay_.back().first >= kBaseBucketUs)
    base_delay_.emplace_back(arrival_us, offset);
  else
    base_delay_.back().second = std::min(base_delay_.back().second, offset);
  while (base_delay_.size() > kBaseBuckets) base_delay_.pop_front();
  std::int64_t base = offset;
  for (const auto& b : base_delay_) base = std::min(base, b.second);
  queue_ms_ = static_cast<double>(offset - base) / 1000.0;
  // The standing queue: the least of the last 150 ms. What a large frame or a late-running
  // receiver adds drains (or is gone) before the next frames; a full link keeps it.
  recent_queue_.emplace_back(arrival_us, queue_ms_);
  while (recent_queue_.front().first < arrival_us - kStandingWindowUs) recent_queue_.pop_front();
  standing_ms_ = queue_ms_;
  for (const auto& [at, ms] : recent_queue_) standing_ms_ = std::min(standing_ms_, ms);
  if (!have_first_arrival_) {
    first_arrival_us_ = arrival_us;
    have_first_arrival_ = true;
  }
  if (group_first_send_us_ && send_us - *group_first_send_us_ <= kGroupSpanUs) {
    group_last_send_us_ = std::max(*group_last_send_us_, send_us);
    group_last_arrival_us_ = std::max(*group_last_arrival_us_, arrival_us);
    return;
  }
  // A group is complete: compare it with the one before.
  if (group_first_send_us_ && prev_group_send_us_) {
    const double send_delta = static_cast<double>(*group_last_send_us_ - *prev_group_send_us_) / 1000.0;
    const double arrival_delta = static_cast<double>(*group_last_arrival_us_ - *prev_group_arrival_us_) / 1000.0;
    accumulated_ms_ += arrival_delta - send_delta;
    smoothed_ms_ = 0.9 * smoothed_ms_ + 0.1 * accumulated_ms_;
    trend_points_.emplace_back(static_cast<double>(*group_last_arrival_us_ - first_arrival_us_) / 1000.0, smoothed_ms_);
    if (trend_points_.size() > kTrendWindow) trend_points_.pop_front();
    deltas_ = std::min(deltas_ + 1, kMaxTrendDeltas);
    if (trend_points_.size() >= 3) {
      double mx = 0, my = 0;
      for (const auto& [x, y] : trend_points_) {
        mx += x;
        my += y;
      }
      mx /= static_cast<double>(trend_points_.size());
      my /= static_cast<double>(trend_points_.size());
      double num = 0, den = 0;
      for (const auto& [x, y] : trend_points_) {
        num += (x - mx) * (y - my);
        den += (x - mx) * (x - mx);
      }
      previous_trend_ = trend_;
      trend_ = den > 0 ? num / den : 0.0;
      const double modified = trend_ * static_cast<double>(deltas_) * kTrendGain;
      if (modified > kOveruseThresholdMs) {
        if (!overuse_since_) overuse_since_ = now;
        if (now - *overuse_since_ >= kOveruseTime && trend_ >= previous_trend_) usage_ = Usage::Overusing;
      } else if (modified < -kOveruseThresholdMs) {
        overuse_since_.reset();
        usage_ = Usage::Underusing;
      } else {
        overuse_since_.reset();
        usage_ = Usage::Normal;
      }
    }
  }
  if (group_first_send_us_) {
    prev_group_send_us_ = group_last_send_us_;
    prev_group_arrival_us_ = group_last_arrival_us_;
  }
  group_first_send_us_ = send_us;
  group_last_send_us_ = send_us;
  group_last_arrival_us_ = arrival_us;
}

void BandwidthEstimator::update_capacity(double sample) {
  // In kbit/s, as the variance's bounds are meant.
  const double k = sample / 1000.0;
  if (capacity_) {
    const double c = *capacity_ / 1000.0;
    const double deviation = std::sqrt(capacity_variance_ * c);
    if (k < c - 3 * deviation) capacity_.reset();  // the link changed: start anew
  }
  if (!capacity_) {
    capacity_ = sample;
    return;
  }
  const double c = 0.95 * (*capacity_ / 1000.0) + 0.05 * k;
  const double error = c - k;
  capacity_variance_ = std::clamp(0.95 * capacity_variance_ + 0.05 * error * error / std::max(c, 1.0), 0.4, 2.5);
  capacity_ = c * 1000.0;
}

bool BandwidthEstimator::well_past_capacity() const {
  // Twice as far past it as near: the estimate grows slowly to there, and a link that is still
  // the one measured holds a queue by then (it grew by the full growth rate from just past it,
  // and overran a short router's queue within a second or two).
  if (!capacity_) return false;
  const double c = *capacity_ / 1000.0;
  const double deviation = std::sqrt(capacity_variance_ * c);
  return delay_rate_ / 1000.0 >= c + 6 * deviation;
}

bool BandwidthEstimator::far_below_capacity() const {
  if (!capacity_) return false;
  const double c = *capacity_ / 1000.0;
  const double deviation = std::sqrt(capacity_variance_ * c);
  return delay_rate_ / 1000.0 < c - 3 * deviation;
}

void BandwidthEstimator::update_rate(Instant now) {
  const double dt = last_update_ ? std::min(1.0, std::chrono::duration<double>(now - *last_update_).count()) : 0.0;
  last_update_ = now;
  const double acked = acked_bps_ ? static_cast<double>(*acked_bps_) : delay_rate_;
  // Judged before this feedback moves the estimate, on the half second before now (a pause in
  // sending lowers it).
  while (!recent_sends_.empty() && recent_sends_.front().first <= now - kSendWindow) {
    recent_bytes_ -= recent_sends_.front().second;
    recent_sends_.pop_front();
  }
  send_rate_ = static_cast<double>(recent_bytes_) * 8.0 / std::chrono::duration<double>(kSendWindow).count();
  // A thin stream, whose link passes most of it: one that loses two fifths or more of what it
  // sends is too much for the link, however little it sends.
  const bool thin = application_limited() && !(loss_packets_ >= kLossMinPackets && loss_ >= kThinLoss);
  // A queue that stands this long is a full link even when it filled too slowly for the trend
  // to see (a sender that creeps up on the link's rate), or no longer grows because it is full
  // and drops what does not fit.
  // A thin stream's arrivals alone are no measure of the link (it sends little, in bursts, and a
  // stalling receiver stamps them late); its packets arriving at under kStretchShare of the rate
  // they left at are: a sender whose picture became lighter than the estimate learnt nothing of a
  // fall until the router's queue stood full, 300-1,000 ms later.
  const bool falling = falling_link_bps_ && (!thin || falling_below_sent_);
  const bool thin_only = thin && !falling;
  // A stream that fills its estimate and creeps up on the link's rate (the estimate grows a few
  // per cent a second near the capacity) builds its queue too slowly for the trend: it stood at
  // 20-25 ms before the trend saw it. A standing queue that still grows is that creep.
  const bool filling = send_rate_ >= kOverflowShare * std::min(delay_rate_, loss_rate_);
  if (creep_backoff_at_) {
    // After a back-off for a creep the queue drains within a few hundred milliseconds; one that
    // still stands a second later is not ours but the path's own delay, which grew (a new route,
    // or a delaying hop that came after the least delay was taken). It becomes the least delay.
    if (now - *creep_backoff_at_ >= kResponseTime) least_since_creep_ = std::min(least_since_creep_, standing_ms_);
    if (now - *creep_backoff_at_ >= kCreepDrainTime) {
      if (least_since_creep_ >= kPathDelayGrewMs) {
        base_delay_.clear();
        recent_queue_.clear();
        queue_ms_ = standing_ms_ = 0;
      }
      creep_backoff_at_.reset();
    }
  }
  const bool creeping = standing_ms_ >= kCreepQueueMs && trend_ > 0 && filling && !creep_backoff_at_;
  // A router whose queue is short drops before the queue stands long enough to count: packets
  // lost behind a queue are its overflow, a full link however short the queue.
  // Only a stream that sends most of its estimate: a lighter one is no measure of the link, and
  // a receiver that stalls stamps its packets as late as a queue would.
  const bool overflow = overflow_ && filling;
  Usage usage = standing_ms_ >= kFullQueueMs || falling || overflow || creeping ? Usage::Overusing : usage_;
  // A falling trend once the queue is gone is the drained queue still in the trend's window:
  // holding for it kept the rate at its back-off for a second and more after a drop.
  if (usage == Usage::Underusing && standing_ms_ < kJitterQueueMs) usage = Usage::Normal;
  const bool queue_full = standing_ms_ >= kJitterQueueMs || falling || overflow || creeping;
  if (usage != Usage::Overusing || !queue_full) {
    overuse_seen_.reset();
  }
  if (usage != Usage::Overusing) in_overuse_episode_ = false;
  switch (usage) {
    case Usage::Overusing: {
      // The first back-off of an episode goes to 85 % of what the link carried. A later one in
      // the same episode only once the first has had time to show, and only while we still send
      // faster than the link passes: an acknowledged rate that fell because we (or the loss
      // limit above us) sent less is the echo of our own back-off, not the link's rate.
      // An over-use without a standing queue is jitter (a busy receiver, a bursty path), not a
      // link that is full: no back-off for it. A sender that is far below the link (a still
      // screen) would otherwise back off to a small share of the little it sends.
      if (!queue_full) break;
      // A thin stream cannot have filled the link: a queue it meets is someone else's or the
      // receiver's lateness until it stands as long as a full link's. Then the estimate halves
      // at most (what arrives of a thin stream is no measure of the link).
      if (thin_only && standing_ms_ < kFullQueueMs) break;
      if (since_pause_unknown_) break;
      if (!overuse_seen_) overuse_seen_ = FirstLook{newest_arrival_us_, now};
      const bool second_look = newest_arrival_us_ - overuse_seen_->newest_arrival_us >= kSecondLookUs &&
                               now - overuse_seen_->came_at >= kSecondLook;
      if (!second_look && !overflow) break;
      double link = falling ? *falling_link_bps_ : since_pause_bps_.value_or(acked);
      // What the link carried while its queue stood. Over a half second that was partly idle link
      // (a quiet picture, then a change that came at once) the acknowledged rate was a fraction
      // of the link, and a back-off from it remembered that fraction as the capacity: the
      // estimate stayed there for ten seconds and more. Taken where it agrees with the capacity
      // the link showed before, and never above it: a link that fell further shows that in its
      // busy rate as well. (Taken wherever it was more than the acknowledged rate, it kept a
      // bursty picture's rate so near a 3 Mbit/s link that its router's queue overflowed.)
      // And a fall's 60 ms of arrivals, which a late receiver's stamps make too fast, no faster
      // than it.
      if (busy_bps_ && !thin_only && !since_pause_bps_) {
        if (falling)
          link = std::min(link, *busy_bps_);
        else if (capacity_ && *busy_bps_ > link && *busy_bps_ >= kBusyAgreesShare * *capacity_)
          link = std::min(*busy_bps_, *capacity_);
      }
      const bool first = !in_overuse_episode_;
      const bool overfull = sent_bps_ && *sent_bps_ > acked / 0.9;
      const bool again = !first && last_decrease_ && now - *last_decrease_ >= kResponseTime && delay_rate_ > acked && overfull;
      if (first || again) {
        const double standing = link * std::max(0.0, standing_ms_ / 1000.0 - kQueueAllowanceS);
        double backed = std::max(kDeepestBackOff * link, kBackOff * link - standing);
        // Never below half of where the thin stream's first back-off started: stalls of a busy
        // receiver come again and again, and would halve it each time.
        if (thin_only) backed = std::max(backed, kDeepestBackOff * std::max(delay_rate_, thin_restore_.value_or(0.0)));
        if (backed < delay_rate_) {
          if (thin_only) {
            thin_restore_ = std::max(thin_restore_.value_or(0.0), delay_rate_);
          } else {
            update_capacity(link);
            thin_restore_.reset();
          }
          delay_rate_ = backed;
        }
        last_decrease_ = now;
        in_overuse_episode_ = true;
        if (creeping && first) {
          creep_backoff_at_ = now;
          least_since_creep_ = standing_ms_;
        }
      }
      break;
    }
    case Usage::Normal: {
      if (capacity_ && well_past_capacity()) capacity_.reset();  // the link grew
      double grown;
      if (capacity_ && far_below_capacity()) {
        // Well under what the link carried at the last back-off (a back-off that also drained
        // a queue goes further down): most of the way back to it within a second or two.
        grown = delay_rate_ + std::max(kNearGrowth * *capacity_, kCapacityCatchUp * (*capacity_ - delay_rate_)) * dt;
      } else if (capacity_) {
        const double share = delay_rate_ >= *capacity_ ? kPastGrowth : kNearGrowth;
        const double per_second = std::max(kPacketBits / std::chrono::duration<double>(kResponseTime).count(),
                                           share * *capacity_);
        grown = delay_rate_ + per_second * dt;
      } else {
        grown = delay_rate_ * (1.0 + (last_decrease_ ? kFarGrowth : kStartGrowth) * dt);
      }
      // Grow only as far as what the link has shown it carries.
      double ceiling = std::max(delay_rate_, 1.5 * acked + 10'000);
      if (thin_restore_ && !thin) thin_restore_.reset();
      if (thin_restore_ && standing_ms_ < kJitterQueueMs) {
        // A thin stream's back-off stands only while its queue does: once the queue is gone
        // (most often a receiver that stalled) the rate goes back to where it was within a few
        // seconds. What arrives of a thin stream would never let it grow back.
        grown = std::max(grown, delay_rate_ + kLossCatchUp * (*thin_restore_ - delay_rate_) * dt);
        ceiling = std::max(ceiling, *thin_restore_);
      }
      delay_rate_ = std::min(grown, ceiling);
      break;
    }
    case Usage::Underusing:
      // The queue drains: hold until the delay settles.
      break;
  }
  if (loss_packets_ < kLossMinPackets) {
    // Too few packets since the last decision to tell.
  } else if (loss_ > 0.10 && thin) {
    // A thin stream's losses: it did not cause them and would not end them by sending less, and
    // its few packets make the fraction jump (a third lost of a still screen's report). Held;
    // once it sends enough to count, what arrives decides.
  } else if (loss_ > 0.10) {
    if (!last_loss_decrease_ || now - *last_loss_decrease_ >= 300ms) {
      // The first decision of a loss episode starts from what arrives; later ones from the rate
      // already lowered, so that they do not compound on an acknowledged rate that falls
      // because of them.
      loss_rate_ = (loss_episode_ ? loss_rate_ : std::min(loss_rate_, acked)) * (1.0 - 0.5 * loss_);
      loss_episode_ = true;
      last_loss_decrease_ = now;
      // The next decision counts only the losses after this one.
      loss_window_.clear();
      loss_packets_ = 0;
    }
  } else if (loss_ < 0.02) {
    // The losses are over: the loss-based part starts again from what arrives and closes on
    // the delay-based part (which has its own idea of the link) within a few seconds, so that it
    // does not hold the rate far below a link that no longer drops.
    loss_episode_ = false;
    const double from = std::max(loss_rate_, std::min(acked, delay_rate_));
    loss_rate_ = from + std::max(kLossRecovery * from, kLossCatchUp * (delay_rate_ - from)) * dt;
  }
  delay_rate_ = std::clamp(delay_rate_, double(kMinBitrate), double(kMaxBitrate));
  loss_rate_ = std::clamp(loss_rate_, double(kMinBitrate), double(kMaxBitrate));
}

}  // namespace vq::rtc
