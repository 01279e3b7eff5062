/*
 * Wraps a non-blocking eventfd as a wake-up flag. Signals add up in its counter until one read
 * resets it, so several before a clear make one wake. With a negative descriptor, calls do nothing
 * or answer false.
 */
#include "vq-core/wake_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vq::core {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::signal() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is already readable: nothing is lost.
  (void)!::write(fd_, &one, sizeof one);
}

bool WakeSignal::clear() const {
  if (fd_ < 0) return false;
  std::uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == ssize_t(sizeof count) && count != 0;
}

// Leaves the counter as it is, so the signal stays pending until clear().
bool WakeSignal::wait_for(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(timeout.count())) > 0 && (p.revents & POLLIN);
}

}  // namespace vq::core
