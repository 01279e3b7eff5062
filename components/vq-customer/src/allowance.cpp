/*
 * Holds one Allowance and a generation counter under a mutex, hands both out as one consistent
 * pair, and rings the registered wakeups after a set.
 */
#include "vq-customer/allowance.hpp"

#include <algorithm>

namespace vq::customer {

Allowance SharedAllowance::get() const { return read().first; }

std::uint64_t SharedAllowance::generation() const { return read().second; }

std::pair<Allowance, std::uint64_t> SharedAllowance::read() const {
  std::lock_guard lock(mutex_);
  return {value_, generation_};
}

void SharedAllowance::set(Allowance value) {
  // Owning pointers keep each wakeup alive until it is rung, which happens outside the lock.
  std::vector<std::shared_ptr<Wakeup>> ring;
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    // Goes up on every set, even when the value is equal.
    ++generation_;
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    for (const auto& w : watchers_)
      if (auto s = w.lock()) ring.push_back(std::move(s));
  }
  // Rung after the change is visible, so that a watcher that wakes sees it.
  for (const auto& w : ring) w->notify();
}

void SharedAllowance::watch(const std::shared_ptr<Wakeup>& wakeup) {
  if (!wakeup) return;
  std::lock_guard lock(mutex_);
  // Neither ordering before the other means the same owner, so a wakeup registered twice rings
  // once.
  const bool known = std::any_of(watchers_.begin(), watchers_.end(),
                                 [&](const auto& w) { return !w.owner_before(wakeup) && !wakeup.owner_before(w); });
  if (!known) watchers_.push_back(wakeup);
}

}  // namespace vq::customer
