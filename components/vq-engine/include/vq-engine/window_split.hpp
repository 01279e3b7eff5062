// Sharing the link's target bitrate between the main picture and the window streams, and the
// hysteresis that decides when the link is too slow for window streams at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "vq-capture/clock.hpp"

namespace vq::engine {

// Below this target the link counts as slow.
inline constexpr std::uint32_t kSlowLinkBitrate = 2'000'000;

// (main picture, each window stream): n + 2 equal shares, two of them for the main picture;
// with no window the main picture gets the target rounded down to even.
std::pair<std::uint32_t, std::uint32_t> split_bitrate(std::uint32_t bitrate, std::size_t windows);

// The link's target and the main picture's share of it, as last applied; read by other threads.
struct BitrateShares {
  std::atomic<std::uint32_t> target{2'000'000};
  std::atomic<std::uint32_t> main{2'000'000};
};

// The slow flag flips only after the target has disagreed with it for 2 whole seconds.
// A session starts slow: window streams become possible once the link has shown itself fast.
class SlowLink {
 public:
  // The state after taking this target into account.
  bool update_slow_link(std::uint32_t target, media::Instant now);
  bool slow() const { return slow_state_; }
  // True when a target would flip the state once the timer runs out.
  bool disagrees(std::uint32_t target) const { return (target < kSlowLinkBitrate) != slow_state_; }

 private:
  bool slow_state_ = true;
  std::optional<media::Instant> slow_timer_;
};

}  // namespace vq::engine
