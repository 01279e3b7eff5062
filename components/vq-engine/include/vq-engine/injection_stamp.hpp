// When the engine last injected a technician's input, for a host that must tell the person's own
// input from the input it injects. The input thread writes it around each step it injects; any
// thread reads it. Neither side ever waits for the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vq::engine {

class InjectionStamp {
 public:
  // Milliseconds of the steady clock (since its epoch).
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  void record(std::uint64_t steady_ms) { last_.store(steady_ms, std::memory_order_release); }
  // None until something was recorded.
  std::optional<std::uint64_t> last() const {
    const std::uint64_t value = last_.load(std::memory_order_acquire);
    if (value == kNever) return std::nullopt;
    return value;
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::atomic<std::uint64_t> last_{kNever};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace vq::engine
