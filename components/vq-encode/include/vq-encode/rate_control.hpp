// Frame pacing, the send budget and the quantiser control of the constant-quantiser tier.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "vq-capture/clock.hpp"
#include "vq-capture/frame.hpp"
#include "vq-encode/encoder.hpp"

namespace vq::media {

// Frames per second a bitrate supports under a ceiling: the ceiling from 1.5 Mbit/s up,
// proportionally less below it, never under min(ceiling, 10).
uint32_t frame_rate_for_bitrate(uint32_t bitrate, uint32_t ceiling);
// 1 s / rate, in whole nanoseconds.
Duration interval_for_rate(uint32_t rate);

// Decides when the newest captured frame is handed to the encoder.
class FrameFeeder {
 public:
  struct NothingToFeed {};
  struct Wait { Instant until; };
  struct Fed { bool forced; };
  struct NotAccepted {};
  using Outcome = std::variant<NothingToFeed, Wait, Fed, NotAccepted, EncoderError>;

  FrameFeeder(uint32_t max_fps, Duration interval, uint32_t bitrate);

  void set_feeder_bitrate(uint32_t bitrate, Instant now);
  // The most frames a second the processor allows (see FrameWorkGovernor), under max_fps: frames
  // are spaced at least its interval apart. Lowered at once; raised when the bitrate allows.
  void set_frame_rate_ceiling(uint32_t fps, Instant now);
  void store_captured_frame(CapturedFrame frame);
  // The send budget holds back the frame waiting here: the time until a frame is handed over
  // is the link's (the frame carries it as its link_wait).
  void note_link_busy(Instant now);
  void reuse_previous_frame();
  void clear_feeder();
  Duration frame_spacing() const;
  Outcome feed_next_frame(VideoEncoder& encoder, Instant now);
  void note_access_unit(const AccessUnit& unit);

  // State, for the stream loops and for tests.
  Duration frame_interval() const { return frame_interval_; }
  Duration target_interval() const { return target_interval_; }
  std::optional<Instant> next_due() const { return next_due_; }
  std::optional<Instant> hold_until() const { return hold_until_; }
  std::optional<Instant> last_capture() const { return last_capture_; }
  uint32_t spacing_bitrate() const { return spacing_bitrate_; }
  uint32_t frame_rate_ceiling() const { return ceiling_; }
  uint32_t requested_bitrate() const { return requested_bitrate_; }
  std::optional<double> avg_bits() const { return avg_bits_; }
  bool force() const { return force_; }
  bool has_current() const { return current_.has_value(); }
  bool has_previous() const { return previous_.has_value(); }
  uint32_t resends = 0;  // re-sends of the last frame since a new one was stored

 private:
  bool speed_up_allowed(Instant now) const;
  uint32_t most_fps() const { return std::min(max_fps_, ceiling_); }

  std::optional<double> avg_bits_;
  std::optional<CapturedFrame> current_;
  std::optional<CapturedFrame> previous_;
  Duration frame_interval_;
  Duration target_interval_;
  std::optional<Instant> next_due_;
  std::optional<Instant> hold_until_;
  std::optional<Instant> high_rate_since_;
  std::optional<Instant> last_send_;
  std::optional<Instant> last_capture_;
  std::optional<Instant> link_busy_since_;
  uint32_t max_fps_;
  uint32_t ceiling_;
  uint32_t requested_bitrate_;
  uint32_t spacing_bitrate_;
  bool force_ = true;
  bool reused_ = false;
};

// A leaky bucket of bytes: whether the link has room for another frame now.
class SendBudget {
 public:
  SendBudget(uint32_t bitrate, Instant now) : drain_rate_(bitrate ? bitrate : 1), updated_at_(now) {}
  void set_budget_rate(uint32_t bitrate, Instant now);
  void charge_budget(uint64_t bytes, Instant now);
  // What the link really holds of the frames handed to it, where that is more than the budget's
  // own count (a sender that falls behind its rate): the next frame waits for it as well.
  void note_waiting(uint64_t bytes) { waiting_ = double(bytes); }
  bool budget_allows_send(Instant now);
  double level() const { return level_; }

 private:
  void drain(Instant now);
  std::optional<Instant> last_send_;
  double drain_rate_;
  double level_ = 0;
  double waiting_ = 0;
  Instant updated_at_;
};

// Moves the fixed quantiser of the constant-quantiser tier: up when the output uses the
// bitrate but the frames fall behind, slowly down when the output stays well below it.
class QpController {
 public:
  QpController(uint32_t qp, uint32_t bitrate, uint32_t fps, Instant now);

  void note_output(uint64_t size, Instant now);
  void adjust_qp(Instant now);
  // After a rebuild at `qp`: measure afresh from the next unit.
  void start_over(uint32_t qp);

  uint32_t qp() const { return qp_; }
  bool change_pending() const { return change_pending_; }
  uint32_t pending_qp() const { return pending_qp_; }
  void clear_pending() { change_pending_ = false; }
  bool warming() const { return warming_; }
  void set_bitrate(uint32_t b) { bitrate_ = b ? b : 1; }
  uint32_t bitrate() const { return bitrate_; }

 private:
  std::optional<uint64_t> first_unit_bytes_;
  bool change_pending_ = false;
  uint32_t pending_qp_ = 0;
  Instant window_start_;
  std::optional<Instant> low_since_;
  uint64_t window_bytes_ = 0;
  uint32_t qp_;
  uint32_t bitrate_;
  uint32_t fps_;
  uint32_t window_frames_ = 0;
  bool warming_ = true;
};

// How many frame intervals a frame stands for, for the mean bitrate of a peak-constrained
// encoder: 1 for a forced key frame, else the gap since the last frame (capped at 200 ms)
// in frame intervals, at least 1. Fractions count: a screen captured at 33 frames a second by
// an encoder made for 60 stands for 1.8 intervals a frame, and rounding that down to 1 would
// give the encoder little more than half of its target.
// The time the link held the picture back (the encoder gives the part before the frame was
// captured: newer frames replaced the waiting one) beyond one frame interval is not counted:
// the larger frame it would buy waits longer for the link in turn, and a picture whose frames
// wait for the send budget would keep whatever frame rate it fell to, at frames as large as the
// wait, however slow. A wait of up to one interval (the tail of the frame before) counts, so
// that frames keep filling the link.
class FrameGap {
 public:
  explicit FrameGap(uint32_t fps) : fps_(fps ? fps : 1) {}
  double multiplier(Instant now, bool force_key, Duration link_wait = Duration::zero());

 private:
  std::optional<Instant> last_submit_;
  uint32_t fps_;
};

// Encoder bitrates: never below 250 kbit/s; the mean written to a peak-constrained encoder is
// the bitrate times the frame-gap multiplier (at least 1), at most 20 Mbit/s.
inline constexpr uint32_t kMinEncoderBitrate = 250'000;
inline constexpr uint32_t kMaxMeanBitrate = 20'000'000;
constexpr uint32_t floor_bitrate(uint32_t b) { return b < kMinEncoderBitrate ? kMinEncoderBitrate : b; }
constexpr uint32_t mean_bitrate(uint32_t bitrate, double multiplier) {
  const double v = double(bitrate) * (multiplier > 1.0 ? multiplier : 1.0);
  return v > double(kMaxMeanBitrate) ? kMaxMeanBitrate : uint32_t(v);
}

// The bitrate for a key frame forced at a low target: 30 % of it.
constexpr uint32_t dipped_bitrate(uint32_t target) { return (target / 100) * 30; }

}  // namespace vq::media
