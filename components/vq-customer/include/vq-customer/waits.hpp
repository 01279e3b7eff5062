// How the customer driver waits: every source it reads (its command channel, the signalling
// events, the engine's outgoing signals) rings one Wakeup when something arrives, and the
// driver sleeps through `Waits` until it rings or a deadline passes. Tests put a virtual clock
// behind `Waits`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vq-capture/clock.hpp"

namespace vq::customer {

class Wakeup {
 public:
  // Any thread.
  void notify();
  std::uint64_t generation() const;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;  // under mutex
};

class Waits {
 public:
  virtual ~Waits() = default;
  // Returns once the wakeup's generation differs from `seen`, the deadline (on the app's clock)
  // has passed, or the waits were shut down. May return early; callers re-check.
  virtual void wait(Wakeup& wakeup, std::uint64_t seen, std::optional<media::Instant> deadline) = 0;
  // Every wait returns at once from now on.
  virtual void shut_down() = 0;
  virtual bool is_shut_down() const = 0;
};

// On the process's steady clock.
class RealWaits final : public Waits {
 public:
  void wait(Wakeup& wakeup, std::uint64_t seen, std::optional<media::Instant> deadline) override;
  void shut_down() override;
  bool is_shut_down() const override { return shut_.load(); }
  // Rings these too when shutting down.
  void watch(std::shared_ptr<Wakeup> wakeup);

 private:
  std::atomic<bool> shut_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Wakeup>> watched_;
};

// A periodic timer on a clock, read by polling: the first tick is due at the start. Ticks that
// were missed are either delayed (the next one a full period after it was taken) or fired one
// after the other until the timer has caught up.
class Interval {
 public:
  enum class Missed { delay, burst };
  Interval(media::Instant start, media::Duration period, Missed missed)
      : due_(start), period_(period), missed_(missed) {}

  media::Instant due() const { return due_; }
  // True, and the next tick set, when a tick is due at `now`.
  bool take(media::Instant now) {
    if (now < due_) return false;
    due_ += period_;
    if (missed_ == Missed::delay && due_ <= now) due_ = now + period_;
    return true;
  }

 private:
  media::Instant due_;
  media::Duration period_;
  Missed missed_;
};

// An unbounded queue whose pushes ring a wakeup. Many producers, one consumer; after close()
// pushes fail and drop their item.
template <class T>
class WakeQueue {
 public:
  explicit WakeQueue(std::shared_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}

  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    if (wakeup_) wakeup_->notify();
    return true;
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Marks the producers' end; what is queued can still be taken.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    if (wakeup_) wakeup_->notify();
  }
  // True once finished and empty.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return finished_ && items_.empty();
  }
  // The consumer is gone: later pushes fail, queued items are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  std::shared_ptr<Wakeup> wakeup_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace vq::customer
