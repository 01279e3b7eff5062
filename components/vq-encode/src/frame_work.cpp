#include "vq-encode/frame_work.hpp"

#include <algorithm>
#include <cmath>

namespace vq::media {

namespace {

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// The highest rate (at most `most`) whose interval holds `work` when the work may fill `share`
// of it.
uint32_t rate_holding(Duration work, double share, uint32_t most) {
  const double s = secs(work);
  if (!(s > 0)) return most;
  const double rate = std::floor(share / s);
  return rate >= double(most) ? most : uint32_t(std::max(rate, 1.0));
}

}  // namespace

FrameWorkGovernor::FrameWorkGovernor(uint32_t max_fps, Instant now)
    : max_fps_(std::max<uint32_t>(max_fps, 1)), ceiling_(max_fps_), window_start_(now) {}

void FrameWorkGovernor::note_frame_work(Duration work) {
  if (work < Duration::zero()) work = Duration::zero();
  window_.push_back(work);
}

void FrameWorkGovernor::size_changed(Instant now) {
  window_.clear();
  window_start_ = now;
  typical_.reset();
  over_since_.reset();
  raise_since_.reset();
}

bool FrameWorkGovernor::larger_fits(double area_ratio) const {
  if (!typical_) return true;
  const uint32_t least = std::min(kLeastWorkFps, max_fps_);
  return secs(*typical_) * area_ratio <= kLargerShare / double(least);
}

FrameWorkGovernor::Size FrameWorkGovernor::evaluate(Instant now) {
  if (elapsed(window_start_, now) < kWindow) return Size::Keep;
  const Instant started = window_start_;
  window_start_ = now;
  if (window_.size() < kLeastFrames) {
    window_.clear();
    return Size::Keep;
  }
  // The mean, not the median: the frames are worked one after another, so the rate they allow is
  // the window's work over its frames, stalls included. Under a loaded processor an encoder whose
  // threads wait for a core takes 100-500 ms now and then between frames of 10 ms; the median
  // hid them while they halved the frame rate.
  Duration total = Duration::zero();
  for (Duration w : window_) total += w;
  const Duration work = total / std::ptrdiff_t(window_.size());
  window_.clear();
  typical_ = work;

  const uint32_t least = std::min(kLeastWorkFps, max_fps_);
  const uint32_t fitting = std::max(rate_holding(work, 1.0, max_fps_), least);
  if (fitting < ceiling_) {
    // Frames take longer than the interval: fewer of them, before anything else gives.
    ceiling_ = fitting;
    raise_since_.reset();
  } else {
    const uint32_t roomy = std::max(rate_holding(work, kRaiseShare, max_fps_), least);
    if (roomy > ceiling_) {
      if (!raise_since_) raise_since_ = started;
      if (elapsed(*raise_since_, now) >= kRaiseAfter) {
        ceiling_ = roomy;
        raise_since_.reset();
      }
    } else {
      raise_since_.reset();
    }
  }

  if (secs(work) * double(least) <= 1.0) {
    over_since_.reset();
    return Size::Keep;
  }
  // Even the least frame rate cannot hold the work.
  if (!over_since_) over_since_ = started;
  if (elapsed(*over_since_, now) < kShrinkAfter) return Size::Keep;
  over_since_.reset();
  return Size::Smaller;
}

}  // namespace vq::media
