/*
 * Decides when frames go to an encoder and how much they may cost. FrameFeeder keeps one waiting
 * frame and releases it on a schedule drawn from the bitrate and the measured size of earlier
 * units. SendBudget is a leaky bucket over sent bytes, QpController turns output measured over a
 * window into quantiser changes, and FrameGap gives a factor for the time since the last submit.
 * The time is passed in as `now`, and state such as windows, holds and due times is kept between
 * calls.
 */
#include "vq-encode/rate_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vq::media {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kFullRateBitrate = 1'500'000;
constexpr uint32_t kHighBitrate = 3'000'000;
constexpr Duration kHold = seconds(10);
constexpr Duration kHighRateEndsHold = seconds(2);

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Scales linearly below kFullRateBitrate. With a ceiling of 60, 750'000 gives 30, while 100'000
// gives 4 and is raised to 10. A ceiling under 10 is its own lower limit.
uint32_t frame_rate_for_bitrate(uint32_t bitrate, uint32_t ceiling) {
  const uint32_t fps = std::max<uint32_t>(ceiling, 1);
  if (bitrate >= kFullRateBitrate) return fps;
  const uint64_t n = uint64_t(fps) * bitrate / kFullRateBitrate;
  const uint32_t floor_rate = std::min<uint32_t>(fps, 10);
  if (n < floor_rate) return floor_rate;
  return uint32_t(std::min<uint64_t>(n, fps));
}

Duration interval_for_rate(uint32_t rate) {
  return Duration(1'000'000'000LL / std::max<uint32_t>(rate, 1));
}

// ---- FrameFeeder ----

FrameFeeder::FrameFeeder(uint32_t max_fps, Duration interval, uint32_t bitrate)
    : frame_interval_(interval),
      target_interval_(interval),
      max_fps_(max_fps),
      ceiling_(max_fps),
      requested_bitrate_(bitrate),
      spacing_bitrate_(bitrate) {}

// With no hold running a faster rate is free to start. A running hold ends early once the bitrate
// has stayed at kHighBitrate or above for two seconds.
bool FrameFeeder::speed_up_allowed(Instant now) const {
  return !hold_until_ || now >= *hold_until_ ||
         (high_rate_since_ && elapsed(*high_rate_since_, now) >= kHighRateEndsHold);
}

void FrameFeeder::set_feeder_bitrate(uint32_t bitrate, Instant now) {
  requested_bitrate_ = bitrate;
  target_interval_ = interval_for_rate(frame_rate_for_bitrate(bitrate, most_fps()));
  if (bitrate < kHighBitrate) high_rate_since_.reset();
  else if (!high_rate_since_) high_rate_since_ = now;

  bool spacing_set = false;
  // Slowing down takes effect at once and starts a new hold. Speeding up has to pass the hold; if
  // it is refused, target_interval_ keeps the wish and feed_next_frame applies it later.
  if (target_interval_ > frame_interval_) {
    frame_interval_ = target_interval_;
    hold_until_ = now + kHold;
  } else if (target_interval_ < frame_interval_ && speed_up_allowed(now)) {
    frame_interval_ = target_interval_;
    hold_until_.reset();
    spacing_bitrate_ = bitrate;
    spacing_set = true;
  }
  if (!spacing_set) {
    // During a hold this value can only fall, so a bitrate that bounces back does not shorten
    // frame_spacing early.
    if (hold_until_ && now < *hold_until_) spacing_bitrate_ = std::min(bitrate, spacing_bitrate_);
    else spacing_bitrate_ = bitrate;
  }
}

void FrameFeeder::set_frame_rate_ceiling(uint32_t fps, Instant now) {
  fps = std::max<uint32_t>(fps, 1);
  if (fps == ceiling_) return;
  ceiling_ = fps;
  target_interval_ = interval_for_rate(frame_rate_for_bitrate(requested_bitrate_, most_fps()));
  if (target_interval_ > frame_interval_ || speed_up_allowed(now)) {
    if (target_interval_ < frame_interval_) hold_until_.reset();
    frame_interval_ = target_interval_;
  }
}

void FrameFeeder::store_captured_frame(CapturedFrame frame) {
  last_capture_ = frame.captured_at;
  resends = 0;
  reused_ = false;
  current_ = std::move(frame);
}

void FrameFeeder::reuse_previous_frame() {
  force_ = true;
  // A captured frame still waiting is newer than the previous one, so it is kept and merely
  // becomes forced.
  if (!current_ && previous_) {
    current_ = previous_;
    reused_ = true;
  }
}

void FrameFeeder::note_link_busy(Instant now) {
  if (current_ && !link_busy_since_) link_busy_since_ = now;
}

void FrameFeeder::clear_feeder() {
  link_busy_since_.reset();
  current_.reset();
  previous_.reset();
  force_ = true;
  reused_ = false;
  avg_bits_.reset();
  last_send_.reset();
  last_capture_.reset();
  resends = 0;
}

// Time an average non-key unit takes at 90% of the spacing bitrate: 45'000 bits at 1'500'000 give
// about 33 ms. The result never exceeds frame_interval_.
Duration FrameFeeder::frame_spacing() const {
  if (!avg_bits_) return frame_interval_;
  const double t = *avg_bits_ / (double(std::max<uint32_t>(spacing_bitrate_, 1)) * 0.9);
  // Written as a negation so that NaN also falls back to the plain interval.
  if (!(t >= 0)) return frame_interval_;
  // Capping in seconds first keeps a huge value from overflowing the cast; the clamp below would
  // cut it anyway.
  const Duration spacing = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      std::min(t, secs(frame_interval_) + 1.0)));
  const Duration floor_interval = interval_for_rate(std::max<uint32_t>(most_fps(), 1));
  return std::min(std::max(spacing, floor_interval), frame_interval_);
}

FrameFeeder::Outcome FrameFeeder::feed_next_frame(VideoEncoder& encoder, Instant now) {
  if (target_interval_ < frame_interval_ && speed_up_allowed(now)) {
    frame_interval_ = target_interval_;
    hold_until_.reset();
    spacing_bitrate_ = requested_bitrate_;
  }
  if (!current_) return NothingToFeed{};
  CapturedFrame frame = std::move(*current_);
  current_.reset();
  if (reused_) frame.captured_at = now;

  std::optional<Instant> due;
  // While the encoder still holds frames, the shorter spacing is not used: a full interval since
  // the last send must pass.
  if (last_send_ && encoder.pending_count() != 0 && frame_spacing() < frame_interval_) {
    due = *last_send_ + frame_interval_;
    if (next_due_) due = std::max(*due, *next_due_);
  } else {
    due = next_due_;
  }
  if (due && now < *due && !force_) {
    // Put back for the next call, unless store_captured_frame replaces it with a newer one first.
    current_ = std::move(frame);
    return Wait{*due};
  }

  frame.link_wait = link_busy_since_ ? elapsed(*link_busy_since_, now) : Duration::zero();
  auto accepted = encoder.encode_frame(frame, force_);
  if (!accepted) return std::move(accepted).error();
  if (!accepted.value()) {
    current_ = std::move(frame);
    return NotAccepted{};
  }
  const bool forced = force_;
  // Cleared only after the encoder took the frame, so a key request survives a refusal or an
  // error.
  force_ = false;
  reused_ = false;
  link_busy_since_.reset();
  last_send_ = now;
  const Duration s = frame_spacing();
  // Advances from the schedule rather than from now, so small delays do not add up. Due at 100 ms
  // with 33 ms spacing and sent at 110, the next is due at 133; sent at 140, it is due at 173.
  if (!next_due_ || now >= *next_due_ + s) next_due_ = now + s;
  else next_due_ = *next_due_ + s;
  previous_ = std::move(frame);
  return Fed{forced};
}

void FrameFeeder::note_access_unit(const AccessUnit& unit) {
  // Key units are left out because their size would stretch the spacing of the ordinary frames
  // after them.
  if (unit.key) return;
  const double bits =
      double(std::min<uint64_t>(unit.data.size(), std::numeric_limits<uint32_t>::max())) * 8.0;
  // Moves an eighth of the way to each new size: 10'000 then 18'000 bits give 11'000.
  avg_bits_ = avg_bits_ ? 0.875 * *avg_bits_ + 0.125 * bits : bits;
}

// ---- SendBudget ----

void SendBudget::drain(Instant now) {
  // level_ is in bytes and drain_rate_ in bits per second, hence the 8. At 8'000'000, 10 ms
  // removes 10'000 bytes.
  level_ = std::max(0.0, level_ - secs(elapsed(updated_at_, now)) * drain_rate_ / 8.0);
  updated_at_ = now;
}

void SendBudget::set_budget_rate(uint32_t bitrate, Instant now) {
  drain(now);
  drain_rate_ = std::max<double>(bitrate, 1);
  // After a rate drop the old backlog counts for at most 0.24 s of the new rate.
  level_ = std::min(level_, 0.24 * drain_rate_ / 8.0);
}

void SendBudget::charge_budget(uint64_t bytes, Instant now) {
  drain(now);
  level_ += double(bytes);
  last_send_ = now;
}

bool SendBudget::budget_allows_send(Instant now) {
  drain(now);
  const double held = std::max(level_, waiting_);
  // After 300 ms without a send the limit grows from 40 ms to 340 ms worth of bytes, so a leftover
  // backlog does not block for long.
  if (last_send_ && elapsed(*last_send_, now) >= milliseconds(300))
    return held <= 0.34 * drain_rate_ / 8.0;
  return held <= 0.04 * drain_rate_ / 8.0;
}

// ---- QpController ----

QpController::QpController(uint32_t qp, uint32_t bitrate, uint32_t fps, Instant now)
    : window_start_(now), qp_(qp), bitrate_(bitrate ? bitrate : 1), fps_(fps ? fps : 1) {}

void QpController::note_output(uint64_t size, Instant now) {
  if (warming_) {
    warming_ = false;
    // The first unit stays out of the window and is remembered as the size limit when adjust_qp
    // lowers the quantiser.
    first_unit_bytes_ = size;
    window_start_ = now;
    window_bytes_ = 0;
    window_frames_ = 0;
    return;
  }
  window_bytes_ = window_bytes_ > std::numeric_limits<uint64_t>::max() - size
                      ? std::numeric_limits<uint64_t>::max()
                      : window_bytes_ + size;
  ++window_frames_;
}

void QpController::start_over(uint32_t qp) {
  qp_ = qp;
  warming_ = true;
  low_since_.reset();
}

void QpController::adjust_qp(Instant now) {
  // A decision is only stored as pending_qp_; no other is made while it is pending.
  if (warming_ || change_pending_) return;
  const Duration length = elapsed(window_start_, now);
  if (length < std::chrono::seconds(1)) return;
  const double window = secs(length);
  const double rate = double(window_bytes_) * 8.0 / window;
  const double frames = double(window_frames_) / window;
  const double interval = secs(interval_for_rate(frame_rate_for_bitrate(bitrate_, fps_)));
  const Instant old_start = window_start_;
  window_start_ = now;
  window_bytes_ = 0;
  window_frames_ = 0;

  if (rate >= 0.7 * bitrate_) {
    low_since_.reset();
    // At most 24 fps is expected, less a quarter: 18. If only 9 come out, 6 * log2(2) raises the
    // quantiser by 6.
    const double expected = std::min(1.0 / std::max(interval, 0.001), 24.0) * 0.75;
    if (expected > frames) {
      const double raw = std::round(6.0 * std::log2(expected / std::max(frames, 0.5)));
      const uint32_t step = uint32_t(std::clamp(raw, 2.0, 12.0));
      const uint32_t next = std::min<uint32_t>(qp_ + step, 51);
      if (next != qp_) {
        change_pending_ = true;
        pending_qp_ = next;
      }
    }
    return;
  }
  // Counts from the start of the first low window, so three low windows of one second are enough.
  if (!low_since_) low_since_ = old_start;
  if (elapsed(*low_since_, now) < std::chrono::seconds(3)) return;
  uint32_t n = qp_;
  uint32_t k = 0;
  // Each step down is taken to grow output by 2^(1/6), about 12%. It stops before the first unit
  // would exceed half a second of bitrate or the rate would reach 70%, and after eight steps at
  // most.
  while (n >= 25 && k <= 7) {
    const double g = std::exp2(double(k + 1) / 6.0);
    if (first_unit_bytes_ && g * double(*first_unit_bytes_) > double(bitrate_) / 16.0) break;
    if (g * rate >= 0.7 * bitrate_) break;
    --n;
    ++k;
  }
  // Drops of one or two steps are ignored unless they reach 24: 30 to 28 is not made, 25 to 24 is.
  const uint32_t next = (k >= 3 || n == 24) ? n : qp_;
  if (next != qp_) {
    change_pending_ = true;
    pending_qp_ = next;
  }
}

// ---- FrameGap ----

double FrameGap::multiplier(Instant now, bool force_key, Duration link_wait) {
  Duration gap = last_submit_ ? elapsed(*last_submit_, now) : Duration::zero();
  // Updated for key frames too, so the next gap is measured from the key.
  last_submit_ = now;
  if (force_key) return 1.0;
  const Duration interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / fps_));
  // Waiting on the link beyond one interval is not counted. At 50 fps, a 100 ms gap with 60 ms of
  // link wait counts as 60 ms and gives 3.
  gap = std::max(gap - std::max(link_wait - interval, Duration::zero()), Duration::zero());
  const double seconds = std::chrono::duration<double>(std::min<Duration>(gap, milliseconds(200))).count();
  return std::max(1.0, seconds * fps_);
}

}  // namespace vq::media
