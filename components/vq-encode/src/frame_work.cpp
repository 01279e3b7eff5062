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
  measuring_.reset();
  work_before_.reset();
  windows_since_change_ = 0;
}

void FrameWorkGovernor::size_changed(Instant now, const SizeChange& change) {
  const std::optional<Duration> before = typical_;
  size_changed(now);
  if (change.to > change.from) {
    if (change.for_work) {
      // A step down soon after a step up undoes it: the larger picture waits twice as long
      // next time. Long after one, the load has settled where it is: the hold eases.
      if (last_raise_at_ && elapsed(*last_raise_at_, now) < kFailedRaise)
        hold_ = std::min(hold_ * 2, kMaxHold);
      else if (last_raise_at_)
        hold_ = std::max(hold_ / 2, kFirstHold);
      larger_after_ = now + kFirstHold;
      fits_since_.reset();
      work_stepped_ = true;
    }
  } else if (change.to < change.from) {
    last_raise_at_ = now;
    smaller_after_ = now + kHoldAfterRaise;
  }
  if (change.to != change.from && std::max(change.from, change.to) < kLevels && before) {
    measuring_ = change;
    work_before_ = before;
  }
}

bool FrameWorkGovernor::larger_fits(double area_ratio) const {
  if (!typical_) return true;
  const uint32_t least = std::min(kLeastWorkFps, max_fps_);
  return secs(*typical_) * area_ratio <= kLargerShare / double(least);
}

bool FrameWorkGovernor::larger_fits(unsigned level, double area_ratio, Instant now) {
  if (!typical_) return !work_stepped_;
  double ratio = area_ratio;
  if (auto measured = measured_ratio(level)) ratio = std::max(ratio, std::min(*measured, area_ratio * kMostRatioOverArea));
  if (!larger_fits(ratio)) {
    fits_since_.reset();
    return false;
  }
  if (!work_stepped_) return true;
  // After a step down for the work, the work must have fitted for the whole hold.
  if (!fits_since_) fits_since_ = now;
  return !(larger_after_ && now < *larger_after_) && elapsed(*fits_since_, now) >= hold_;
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
  // The first window at a new size holds its key frame and the new encoder's start; the second
  // is the size's own work.
  if (measuring_ && ++windows_since_change_ >= 2) {
    const double larger = secs(measuring_->to > measuring_->from ? *work_before_ : work);
    const double smaller = secs(measuring_->to > measuring_->from ? work : *work_before_);
    if (smaller > 0 && larger > 0) ratio_[std::max(measuring_->from, measuring_->to)] = larger / smaller;
    measuring_.reset();
    work_before_.reset();
  }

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
  // A step up holds a little while: its first windows carry the larger key frame.
  if (smaller_after_ && now < *smaller_after_) return Size::Keep;
  over_since_.reset();
  return Size::Smaller;
}

}  // namespace vq::media
