/*
 * Checks how a bitrate target is divided between the main picture and the windows, and when a link
 * counts as slow. The slow state follows the target only after two seconds of unbroken
 * disagreement, so the tests pass explicit instants and need no clock.
 */
#include "vq-engine/window_split.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace vq::engine {
namespace {

using namespace std::chrono_literals;

TEST(SplitBitrate, SharesOfTheTarget) {
  struct Case {
    std::uint32_t target;
    std::size_t windows;
    std::uint32_t main, per_window;
  };
  // The target is divided by the number of windows plus two; the main picture gets two shares and
  // each window one. For 10 and 3 windows a share is 10 / 5 = 2, so main gets 4.
  const Case cases[] = {
      {3'000'000, 1, 2'000'000, 1'000'000},
      {3'000'000, 2, 1'500'000, 750'000},
      {3'000'001, 0, 3'000'000, 0},  // odd, no window
      {1'000'000, 0, 1'000'000, 0},
      {10, 3, 4, 2},                 // shares rounded down
      {0, 2, 0, 0},
      {std::numeric_limits<std::uint32_t>::max(), 0, std::numeric_limits<std::uint32_t>::max() - 1, 0},
      {std::numeric_limits<std::uint32_t>::max(), 1, 2'863'311'530, 1'431'655'765},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_bitrate(c.target, c.windows), std::make_pair(c.main, c.per_window)) << c.target << " " << c.windows;
}

// A session starts slow; a fast link becomes usable for windows after 2 s.
TEST(SlowLink, StartsSlowAndFlipsAfterTwoSecondsOfDisagreement) {
  const media::Instant t0 = media::Instant{} + 1h;
  SlowLink link;
  EXPECT_TRUE(link.slow());
  EXPECT_TRUE(link.update_slow_link(3'000'000, t0));
  EXPECT_TRUE(link.update_slow_link(3'000'000, t0 + 1999ms));
  EXPECT_FALSE(link.update_slow_link(3'000'000, t0 + 2s));

  // The target falls to 1.9 Mbit/s: slow 2 s later.
  const media::Instant t1 = t0 + 10s;
  EXPECT_FALSE(link.update_slow_link(1'900'000, t1));
  // The target already disagrees although the reported state has not changed yet.
  EXPECT_TRUE(link.disagrees(1'900'000));
  EXPECT_FALSE(link.update_slow_link(1'900'000, t1 + 1s));
  EXPECT_TRUE(link.update_slow_link(1'900'000, t1 + 2s));
}

TEST(SlowLink, ShortDipChangesNothing) {
  const media::Instant t0 = media::Instant{} + 1h;
  SlowLink link;
  link.update_slow_link(3'000'000, t0);
  ASSERT_FALSE(link.update_slow_link(3'000'000, t0 + 2s));
  EXPECT_FALSE(link.update_slow_link(1'900'000, t0 + 3s));
  EXPECT_FALSE(link.update_slow_link(1'900'000, t0 + 4500ms));
  // Exactly 2,000,000 still counts as fast.
  EXPECT_FALSE(link.update_slow_link(2'000'000, t0 + 4500ms));  // agreement resets the timer
  EXPECT_FALSE(link.update_slow_link(1'900'000, t0 + 5s));
  EXPECT_FALSE(link.update_slow_link(1'900'000, t0 + 6500ms));
  // Two seconds after the restart at 5 s; without the reset, the dip begun at 3 s would have
  // flipped the state at 5 s.
  EXPECT_TRUE(link.update_slow_link(1'900'000, t0 + 7s));
}

}  // namespace
}  // namespace vq::engine
