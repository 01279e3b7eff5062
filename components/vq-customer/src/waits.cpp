/*
 * Wake-ups work by counting: a caller reads the generation, looks at its work, then sleeps until
 * the count differs from the one it read, so a notify in between ends the wait at once.
 */
#include "vq-customer/waits.hpp"

namespace vq::customer {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex);
    ++count;
  }
  changed.notify_all();
}

std::uint64_t Wakeup::generation() const {
  std::lock_guard lock(mutex);
  return count;
}

void RealWaits::wait(Wakeup& wakeup, std::uint64_t seen, std::optional<media::Instant> deadline) {
  std::unique_lock lock(wakeup.mutex);
  auto ready = [&] { return wakeup.count != seen || shut_.load(); };
  if (deadline) {
    wakeup.changed.wait_until(lock, *deadline, ready);
  } else {
    wakeup.changed.wait(lock, ready);
  }
}

void RealWaits::watch(std::shared_ptr<Wakeup> wakeup) {
  std::lock_guard lock(mutex_);
  watched_.push_back(wakeup);
}

void RealWaits::shut_down() {
  shut_.store(true);
  std::vector<std::shared_ptr<Wakeup>> ring;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : watched_)
      if (auto s = w.lock()) ring.push_back(std::move(s));
  }
  // Rung after mutex_ is released; notify takes the wakeup's own mutex, so no waiter sleeps past
  // the flag.
  for (auto& w : ring) w->notify();
}

}  // namespace vq::customer
