/*
 * Divides a bitrate between streams and decides when a link counts as slow.
 */
#include "vq-engine/window_split.hpp"

#include <chrono>

namespace vq::engine {

// The first value is two shares, the second one share per window: 12,000,000 over four windows
// makes six shares, so 4,000,000 and 2,000,000. Without windows the first takes everything,
// rounded down to even.
std::pair<std::uint32_t, std::uint32_t> split_bitrate(std::uint32_t bitrate, std::size_t windows) {
  if (windows == 0) return {bitrate & ~std::uint32_t{1}, 0};
  const std::uint64_t share = std::uint64_t(bitrate) / (std::uint64_t(windows) + 2);
  return {std::uint32_t(2 * share), std::uint32_t(share)};
}

bool SlowLink::update_slow_link(std::uint32_t target, media::Instant now) {
  const bool low = target < kSlowLinkBitrate;
  if (low == slow_state_) {
    // Any reading that agrees with the current state restarts the two seconds a change must last.
    slow_timer_.reset();
    return slow_state_;
  }
  if (!slow_timer_) slow_timer_ = now;
  if (std::chrono::duration_cast<std::chrono::seconds>(media::elapsed(*slow_timer_, now)).count() >= 2) {
    slow_state_ = low;
    slow_timer_.reset();
  }
  return slow_state_;
}

}  // namespace vq::engine
