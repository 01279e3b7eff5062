// A descriptor that becomes readable when some thread signals it, for a thread that waits in
// poll() on other descriptors too (the screen capture waits on its X connection beside it).
// Signalling is safe from any thread and never blocks; clear() makes it quiet again.
#pragma once

#include <chrono>

namespace vq::core {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // -1 when no descriptor could be made: signal() and clear() then do nothing.
  int fd() const { return fd_; }
  void signal() const;
  // Whether it had been signalled since the last clear().
  bool clear() const;
  // Waits up to `timeout` for a signal, without clearing it; true when signalled.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
};

}  // namespace vq::core
