// Monotonic time for the capture and encoding code. Every component here reads the time
// through a Clock, so that tests can run on a virtual clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace vq::media {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Time from `from` to `to`; an end that lies before its start counts as 0.
inline Duration elapsed(Instant from, Instant to) {
  return to > from ? std::chrono::duration_cast<Duration>(to - from) : Duration::zero();
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(Duration d) = 0;
};

// The process's steady clock (shared, stateless).
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to; sleeping advances it at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(Duration d) override { advance(d); }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    if (d > Duration::zero()) now_ += d;
  }

 private:
  std::mutex mutex_;
  Instant now_;
};

}  // namespace vq::media
