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
//   the frame rate again; a larger picture is allowed once its work (the work now times the
//   area ratio) would fill at most kLargerShare of the interval of kLeastWorkFps.
// A window of fewer than kLeastFrames frames (a still screen) decides nothing.
#pragma once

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

  enum class Size { Keep, Smaller };

  FrameWorkGovernor(uint32_t max_fps, Instant now);

  void note_frame_work(Duration work);
  // Once a round: closes the window when it is due and decides. The frame rate's ceiling is then
  // fps_ceiling(); `Smaller` asks for the next smaller picture (once; the caller says when the
  // change is made with size_changed).
  Size evaluate(Instant now);
  // The picture's size changed: its work is measured afresh.
  void size_changed(Instant now);
  // Whether the work would fit a picture `area_ratio` times as large (true when not yet known).
  bool larger_fits(double area_ratio) const;

  uint32_t fps_ceiling() const { return ceiling_; }
  std::optional<Duration> typical_work() const { return typical_; }

 private:
  uint32_t max_fps_;
  uint32_t ceiling_;
  Instant window_start_;
  std::vector<Duration> window_;
  std::optional<Duration> typical_;
  std::optional<Instant> over_since_;   // work over the least rate's interval since
  std::optional<Instant> raise_since_;  // work fitting a faster rate since
};

}  // namespace vq::media
