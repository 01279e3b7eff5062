/*
 * Recycles frame buffers between conversions and supplies one process-wide monotonic clock.
 */
#include "vq-capture/frame.hpp"

#include <atomic>
#include <thread>

namespace vq::media {

CpuFrameRef Nv12Pool::take(uint32_t width, uint32_t height) {
  for (auto& kept : kept_) {
    // A count of 1 means only the pool holds the frame. Its old pixels are not cleared, so the
    // taker must overwrite them all.
    if (kept.use_count() == 1 && kept->width == width && kept->height == height) {
      // The last holder let go with a release decrement; pair it before writing.
      std::atomic_thread_fence(std::memory_order_acquire);
      return kept;
    }
  }
  auto frame = std::make_shared<CpuFrame>();
  frame->width = width;
  frame->height = height;
  frame->pixels.resize(nv12_size(width, height));
  // Beyond kMaxKept the frame is still handed out, but is freed with its last holder.
  if (kept_.size() < kMaxKept) kept_.push_back(frame);
  return frame;
}

std::shared_ptr<Clock> system_clock() {
  struct Steady final : Clock {
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override {
      if (d > Duration::zero()) std::this_thread::sleep_for(d);
    }
  };
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace vq::media
