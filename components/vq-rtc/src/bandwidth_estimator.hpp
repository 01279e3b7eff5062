// Send-side bandwidth estimation from transport-wide feedback: a delay-based part (the trend of
// the one-way delay variation between packet groups, with an over-use detector and an AIMD rate
// controller) and a loss-based part, the estimate being the smaller of the two.
//
// The delay-based controller backs off once per over-use episode, to 85 % of the rate the link
// was seen to carry, and remembers that rate as the link's capacity; near the capacity it grows
// by about a packet per response time rather than by a quarter a second, so that it neither
// overruns a router's queue again at once nor compounds its back-off on an acknowledged rate
// that falls because of its own earlier back-off.
//
// A stream that sends most of its estimate backs off as well when packets are lost behind a
// queue: a router whose queue holds a few tens of milliseconds drops before the delay says much,
// and an estimate that waited for more outgrew the link.
//
// A stream that sends far less than its estimate (a still screen: a few packets a second) is
// application-limited: what arrives of it says how much it sent, not what the link carries, and
// a few packets make a loss fraction of noise. Its losses lower nothing, and a queue backs it off
// only when it stands long enough to be a full link, by half of the estimate at most, and back
// again once that queue has gone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "rtcp.hpp"
#include "vq-rtc/types.hpp"

namespace vq::rtc {

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(std::uint64_t initial_bps);

  void on_packet_sent(std::uint16_t transport_sequence, Instant at, std::size_t bytes);
  // Returns true when the feedback covered packets of ours (a new estimate, moved or not).
  bool on_feedback(const rtcp::TransportFeedback& feedback, Instant now);

  std::uint64_t estimate() const;
  std::optional<std::uint64_t> acked_bitrate() const { return acked_bps_; }
  std::optional<double> link_capacity() const { return capacity_; }
  // The newest acknowledged packet's delay above the least one-way delay of the last seconds.
  double queue_delay_ms() const { return queue_ms_; }
  enum class Usage { Normal, Overusing, Underusing };
  Usage usage() const { return usage_; }
  double loss_fraction() const { return loss_; }
  // What we sent over the last half second, every packet counted.
  double send_rate() const { return send_rate_; }
  // Sending under half of the estimate.
  bool application_limited() const;
  double delay_based() const { return delay_rate_; }
  double loss_based() const { return loss_rate_; }

  static constexpr std::uint64_t kMinBitrate = 30'000;
  static constexpr std::uint64_t kMaxBitrate = 50'000'000;

 private:
  struct Sent {
    std::int64_t sequence = -1;  // unwrapped
    Instant at{};
    std::size_t bytes = 0;
  };
  std::int64_t unwrap(std::uint16_t seq);
  void update_delay(std::int64_t send_us, std::int64_t arrival_us, Instant now);
  void update_rate(Instant now);
  void update_capacity(double acked);
  bool far_below_capacity() const;
  bool well_past_capacity() const;
  void update_busy_rate();

  std::array<Sent, 8192> sent_{};
  std::deque<std::pair<Instant, std::size_t>> recent_sends_;  // the last half second's
  std::size_t recent_bytes_ = 0;
  double send_rate_ = 0;
  std::optional<std::int64_t> last_unwrapped_;
  // Packet groups (bursts sent within 5 ms).
  std::optional<std::int64_t> group_first_send_us_, group_last_send_us_, group_last_arrival_us_;
  std::optional<std::int64_t> prev_group_send_us_, prev_group_arrival_us_;
  double accumulated_ms_ = 0, smoothed_ms_ = 0;
  std::deque<std::pair<double, double>> trend_points_;  // (arrival ms, smoothed accumulated delay)
  std::int64_t first_arrival_us_ = 0;
  std::size_t deltas_ = 0;  // group deltas seen, up to 60: the trend's gain
  std::deque<std::pair<std::int64_t, std::int64_t>> base_delay_;  // (bucket start, least offset) us
  double queue_ms_ = 0;
  std::deque<std::pair<std::int64_t, double>> recent_queue_;  // (arrival us, queue ms)
  double standing_ms_ = 0;
  // The last back-off for a queue that crept up, and the least the standing queue has been since
  // it had time to drain.
  std::optional<Instant> creep_backoff_at_;
  double least_since_creep_ = 0;
  // What arrived over the last 60 ms, and the rate it came at when that is under half the
  // estimate while a queue builds: a link that fell below what we send.
  struct Arrival {
    std::int64_t arrival_us;
    std::int64_t send_us;
    std::size_t bytes;
  };
  std::deque<Arrival> recent_arrivals_;
  std::optional<double> falling_link_bps_;
  // And at under half the rate the same packets were sent at: the link itself stretched them,
  // which a stream that sends little shows as well as a full one.
  bool falling_below_sent_ = false;
  // The last report had a packet lost behind a queue: the router's queue overflowed.
  bool overflow_ = false;
  bool have_first_arrival_ = false;
  double trend_ = 0, previous_trend_ = 0;
  std::optional<Instant> overuse_since_;
  Usage usage_ = Usage::Normal;

  double delay_rate_;
  double loss_rate_;
  // The link's capacity as an average of the acknowledged rates at back-offs (bit/s), with the
  // variance of those samples normalised by the average.
  std::optional<double> capacity_;
  double capacity_variance_ = 0.4;
  bool in_overuse_episode_ = false;
  // The rate before the back-offs of a thin stream, to go back to once their queue has gone.
  std::optional<double> thin_restore_;
  std::optional<Instant> last_update_, last_decrease_, last_loss_decrease_;
  struct Acked {
    std::int64_t arrival_us, send_us;
    std::size_t bytes;
  };
  std::deque<Acked> acked_;
  std::optional<std::uint64_t> acked_bps_;
  // The rate of the arrivals since a packet last found the link idle (it waited hardly longer
  // than the quickest of the window), when they span enough to tell: while a queue stands the
  // link is busy, and what arrives is what it carries.
  // A picture that was quiet for most of the half second and then changed at once makes an
  // acknowledged rate of mostly idle link.
  std::optional<double> busy_bps_;
  // The newest sequence number a report covered. Reports that never came (lost on the way back)
  // leave a hole of packets neither acknowledged nor lost, and a report that comes late after a
  // pause covers what was sent over all of it: after either the acknowledged rate is measured
  // again from the packets reported since, and nothing is decided until there are enough. A half
  // second's window across the pause counted it as a link that passed little, and a back-off took
  // that for the link's capacity.
  std::optional<std::int64_t> reported_through_;
  std::optional<Instant> last_feedback_at_;
  bool after_feedback_gap_ = false;
  // A back-off needs the standing queue in two reports whose newest arrivals are at least 10 ms
  // apart and that reached us at least 10 ms apart. On a busy computer reports pile up while the
  // receiver (or our own thread) does not run, and those of the stall often show a queue the
  // path never held (late stamps, each later than the one before when the receiver's thread ran
  // now and then, as behind a link that fell) that the next ones no longer show; a link that
  // filled shows its queue in the reports after as well. The newest arrival of the first report
  // that showed it, and when that report came.
  struct FirstLook {
    std::int64_t newest_arrival_us;
    Instant came_at;
  };
  std::optional<FirstLook> overuse_seen_;
  std::int64_t newest_arrival_us_ = 0;
  std::optional<std::int64_t> first_after_gap_us_;  // the first arrival acknowledged after it
  bool acked_trusted_ = true;
  // A pause of our own sending (a busy computer's encoder that got no processor): the first
  // packet sent after it. A back-off whose half second of arrivals holds the pause measures
  // the link by the packets sent since (their bytes after the first over the time they took to
  // arrive), not by a window that was mostly our silence; with too few of them to tell (a
  // single burst, or one stamped all at once by a late-running receiver) it waits for the next
  // report.
  std::optional<Instant> last_sent_at_;
  std::optional<std::int64_t> send_pause_end_us_;
  std::optional<double> since_pause_bps_;
  bool since_pause_unknown_ = false;
  // The rate at which the same packets were sent: above the acknowledged rate while the link
  // holds back more than it passes.
  std::optional<double> sent_bps_;
  bool loss_episode_ = false;
  std::deque<std::pair<Instant, std::pair<std::size_t, std::size_t>>> loss_window_;  // (when, (lost, total))
  double loss_ = 0;
  std::size_t loss_packets_ = 0;
};

}  // namespace vq::rtc
