/*
 * A mutex-guarded set of window ids, shared across the process through one instance; a single
 * remove drops an id however often it was added, and removing an unknown one does nothing.
 */
#include "vq-input/own_windows.hpp"

namespace vq::input {

void OwnWindows::add(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  windows_.insert(window);
}

void OwnWindows::remove(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
}

bool OwnWindows::contains(std::uint32_t window) const {
  std::lock_guard lock(mutex_);
  return windows_.count(window) != 0;
}

bool OwnWindows::empty() const {
  std::lock_guard lock(mutex_);
  return windows_.empty();
}

std::shared_ptr<OwnWindows> process_own_windows() {
  static const auto registry = std::make_shared<OwnWindows>();
  return registry;
}

}  // namespace vq::input
