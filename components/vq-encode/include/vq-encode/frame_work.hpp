// How long a frame may take. The media loop notes, for each frame it hands to the encoder, how
// long reading the screen, converting and encoding it took, on the wall clock: on a busy computer
// the waits for a processor count, as they do for the picture. Over windows of a second the
// typical frame (the mean: what the frames of the window took each, slow ones included) is
// compared with the frame interval:
// - work longer than the interval lowers the frame rate, to the rate whose interval holds it,
//   but not below kLeastWorkFps;
// - work longer than the interval of kLeastWorkFps for kShrinkAfter asks for a smaller picture
//   (less to read, convert and encode), where the picture's size still allows one;
// - work that would fill at most kRaiseShare of a faster rate's interval for kRaiseAfter raises
//   the frame rate again; a larger picture is allowed once its work would fill at most
//   kLargerShare of the interval of kLeastWorkFps. Its work is the work now times how much more
//   the larger size took than this one when the picture last moved between them (measured in
//   the second window at the new size, both sides under much the same load), never less than
//   the area ratio.
// Each step holds: after a step down for the work no larger picture for kFirstHold, and only
// once the larger picture's work has fitted for the whole hold: kFirstHold at first, doubled (up
// to kMaxHold) when the step down undoes a step up of less than kFailedRaise ago, halved again
// (down to kFirstHold) by a step down long after the last step up; after a step up no smaller
// picture for kHoldAfterRaise. So a load that comes and goes moves the picture a few
// times and then less and less often, instead of at every change of the load.
// A window of fewer than kLeastFrames frames (a still screen) decides nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vq-capture/clock.hpp"

namespace vq::media {

class FrameWorkGovernor {
 public:
  static constexpr uint32_t kLeastWorkFps = 30;
  static constexpr Duration kWindow = std::chrono::seconds(1);
  static constexpr std::size_t kLeastFrames = 5;
  static constexpr Duration kShrinkAfter = std::chrono::seconds(2);
  static constexpr Duration kRaiseAfter = std::chrono::seconds(3);
  static constexpr double kRaiseShare = 0.6;
  static constexpr double kLargerShare = 0.5;
  static constexpr Duration kFirstHold = std::chrono::seconds(10);
  static constexpr Duration kMaxHold = std::chrono::seconds(160);
  static constexpr Duration kFailedRaise = std::chrono::seconds(120);
  static constexpr Duration kHoldAfterRaise = std::chrono::seconds(5);
  // A measured ratio counts up to this many times the area ratio (one window's stalls may
  // fall on either side).
  static constexpr double kMostRatioOverArea = 2.0;
  static constexpr unsigned kLevels = 4;

  enum class Size { Keep, Smaller };

  // A change of the picture's size between levels (0 the largest; each level smaller than the
  // one before), and whether the work asked for it.
  struct SizeChange {
    unsigned from = 0, to = 0;
    double area_ratio = 1;  // the larger of the two sizes' area over the smaller's
    bool for_work = false;
  };

  FrameWorkGovernor(uint32_t max_fps, Instant now);

  void note_frame_work(Duration work);
  // Once a round: closes the window when it is due and decides. The frame rate's ceiling is then
  // fps_ceiling(); `Smaller` asks for the next smaller picture (once; the caller says when the
  // change is made with size_changed).
  Size evaluate(Instant now);
  // The picture's size changed: its work is measured afresh.
  void size_changed(Instant now);
  void size_changed(Instant now, const SizeChange& change);
  // Whether the work would fit the picture one level larger than `level`, whose area is
  // `area_ratio` times this one's; after a step down for the work, only once it has fitted at
  // every call for the hold (asked once a window). Not yet measured it fits unless the work has
  // stepped the picture down.
  bool larger_fits(unsigned level, double area_ratio, Instant now);
  bool larger_fits(double area_ratio) const;

  uint32_t fps_ceiling() const { return ceiling_; }
  std::optional<Duration> typical_work() const { return typical_; }
  // How long the larger picture's work must fit after a step down for the work, and until
  // when a larger picture waits in any case.
  Duration hold() const { return hold_; }
  std::optional<Instant> larger_after() const { return larger_after_; }
  // How much more work the size above `level` took than `level` when last measured.
  std::optional<double> measured_ratio(unsigned level) const {
    if (level == 0 || level >= kLevels || ratio_[level] <= 0) return std::nullopt;
    return ratio_[level];
  }

 private:
  uint32_t max_fps_;
  uint32_t ceiling_;
  Instant window_start_;
  std::vector<Duration> window_;
  std::optional<Duration> typical_;
  std::optional<Instant> over_since_;   // work over the least rate's interval since
  std::optional<Instant> raise_since_;  // work fitting a faster rate since
  // Hysteresis of the picture's size.
  Duration hold_ = kFirstHold;
  std::optional<Instant> larger_after_;   // no larger picture before
  std::optional<Instant> smaller_after_;  // no smaller picture for the work before
  std::optional<Instant> last_raise_at_;
  std::optional<Instant> fits_since_;  // the larger picture's work has fitted since
  bool work_stepped_ = false;  // the work has stepped the picture down
  // The change whose work ratio is being measured: the work before it, and windows since.
  std::optional<SizeChange> measuring_;
  std::optional<Duration> work_before_;
  unsigned windows_since_change_ = 0;
  std::array<double, kLevels> ratio_{};  // [smaller level]: work above over work at it; 0 unknown
};

}  // namespace vq::media
