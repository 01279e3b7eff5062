// A request, from any thread, that a dialog shown on another thread close
// itself as if cancelled. The dialog's owner checks it on its own timer.
#pragma once

#include <atomic>

namespace vq::core {

class DialogCloseFlag {
 public:
  void request_close() noexcept { flag_.store(true, std::memory_order_release); }
  bool close_requested() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace vq::core
