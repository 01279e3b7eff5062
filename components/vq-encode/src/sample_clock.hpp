// Sample times of an encoder's input, in 100 ns units counted from the encoder's start, and
// the matching of output units with the frames they cover.
#pragma once

#include <algorithm>
#include <deque>
#include <limits>

#include "vq-capture/clock.hpp"
#include "vq-capture/frame.hpp"

namespace vq::media {

class SampleClock {
 public:
  explicit SampleClock(Instant started_at) : started_at_(started_at) {}

  // Monotonic: at least 1 after the last, at most 0.1 s after it.
  int64_t next(Instant captured_at) {
    const auto ns = elapsed(started_at_, captured_at).count();
    int64_t t = std::min<int64_t>(ns / 100, std::numeric_limits<int64_t>::max());
    if (last_ >= 0) {
      t = std::min(t, last_ + 1'000'000);
      t = std::max(t, last_ + 1);
    }
    last_ = t;
    return t;
  }

 private:
  Instant started_at_;
  int64_t last_ = -1;
};

// Frames given to an encoder and not yet matched with its output.
class PendingInputs {
 public:
  void push(Instant captured_at, int64_t sample_time, CpuFrameRef frame) {
    inputs_.push_back({captured_at, sample_time, std::move(frame)});
  }
  // The capture time of the newest input an output at `sample_time` covers; `fallback` when
  // none does. Matched inputs are let go.
  Instant take_up_to(int64_t sample_time, Instant fallback) {
    Instant at = fallback;
    while (!inputs_.empty() && inputs_.front().sample_time <= sample_time) {
      at = inputs_.front().captured_at;
      inputs_.pop_front();
    }
    return at;
  }
  size_t size() const { return inputs_.size(); }

 private:
  struct Input {
    Instant captured_at;
    int64_t sample_time;
    CpuFrameRef frame;  // kept alive while the encoder may still read it
  };
  std::deque<Input> inputs_;
};

}  // namespace vq::media
