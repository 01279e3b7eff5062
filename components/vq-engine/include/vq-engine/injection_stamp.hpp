// When the engine last injected a technician's input, for a host that must tell the person's own
// input from the input it injects: any step (pointer motion included, which an idle counter takes
// for input too), and apart from that the last key, button, wheel turn or text (pointer motion
// alone presses nothing, so the person's answers do not wait for it). The input thread writes it
// around each step; any thread reads it. Neither side ever waits for the other.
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

  // A step that presses something (key, button, wheel turn, text).
  void record(std::uint64_t steady_ms) {
    last_press_.store(steady_ms, std::memory_order_release);
    last_.store(steady_ms, std::memory_order_release);
  }
  // Pointer motion alone.
  void record_motion(std::uint64_t steady_ms) { last_.store(steady_ms, std::memory_order_release); }
  // The last step of any kind; none until something was recorded.
  std::optional<std::uint64_t> last() const { return read(last_); }
  // The last step that pressed something; none until one was recorded.
  std::optional<std::uint64_t> last_press() const { return read(last_press_); }

  // How many keys and buttons the technician's input holds down in the display server (a release
  // counts once it reached the server). A held key goes on repeating (the display server's
  // repeats are no injections), so it is in play however long ago it was pressed.
  void set_held(std::uint32_t count) { held_.store(count, std::memory_order_release); }
  std::uint32_t held() const { return held_.load(std::memory_order_acquire); }

  // Whether the technician's input is in play at `now_ms`: a key or button held down, or a step
  // that pressed something less than `echo_ms` ago (a stamp ahead of the clock reading was written while it was read).
  bool in_play(std::uint64_t now_ms, std::uint64_t echo_ms) const {
    if (held() != 0) return true;
    const auto at = last_press();
    return at && (*at >= now_ms || now_ms - *at < echo_ms);
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  static std::optional<std::uint64_t> read(const std::atomic<std::uint64_t>& at) {
    const std::uint64_t value = at.load(std::memory_order_acquire);
    if (value == kNever) return std::nullopt;
    return value;
  }
  std::atomic<std::uint64_t> last_{kNever};
  std::atomic<std::uint64_t> last_press_{kNever};
  std::atomic<std::uint32_t> held_{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace vq::engine
