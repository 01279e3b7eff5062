// Following the console session: stops, starts and the pacing of restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "console_follower.hpp"

namespace {

using namespace std::chrono_literals;
using vq::service::ConsoleFollower;
using vq::service::FollowAction;
using vq::service::FollowEvent;
using K = FollowEvent::Kind;
using T = std::chrono::steady_clock::time_point;

const T t0 = T{} + 1000s;
const FollowAction kStop{FollowAction::Kind::stop, {}};
FollowAction start(const char* s) { return {FollowAction::Kind::start, s}; }

TEST(ConsoleFollower, FollowsTheConsoleFromSessionToSession) {
  ConsoleFollower f;
  EXPECT_EQ(f.pace_follow_restart({K::console, "c1", t0}), std::vector<FollowAction>{start("c1")});
  EXPECT_TRUE(f.pace_follow_restart({K::console, "c1", t0 + 2s}).empty());  // a start is pending
  EXPECT_TRUE(f.pace_follow_restart({K::started, "c1", t0 + 3s}).empty());
  EXPECT_TRUE(f.pace_follow_restart({K::console, "c1", t0 + 4s}).empty());
  // Another user's session takes the console: stop only, then the start at once after the end.
  EXPECT_EQ(f.pace_follow_restart({K::console, "c2", t0 + 6s}), std::vector<FollowAction>{kStop});
  EXPECT_EQ(f.pace_follow_restart({K::ended, "", t0 + 6100ms}), std::vector<FollowAction>{start("c2")});
  EXPECT_TRUE(f.pace_follow_restart({K::started, "c2", t0 + 7s}).empty());
  // No console: stop, and no start until there is one again.
  EXPECT_EQ(f.pace_follow_restart({K::no_console, "", t0 + 8s}), std::vector<FollowAction>{kStop});
  EXPECT_TRUE(f.pace_follow_restart({K::ended, "", t0 + 8100ms}).empty());
  EXPECT_TRUE(f.pace_follow_restart({K::no_console, "", t0 + 10s}).empty());
  EXPECT_EQ(f.pace_follow_restart({K::console, "c3", t0 + 12s}), std::vector<FollowAction>{start("c3")});
}

TEST(ConsoleFollower, AHelperThatKeepsDyingIsRestartedAfterGrowingPauses) {
  ConsoleFollower f;
  T now = t0;
  ASSERT_EQ(f.pace_follow_restart({K::console, "c1", now}).size(), 1u);
  std::vector<std::chrono::seconds> delays;
  for (int i = 0; i < 7; ++i) {
    (void)f.pace_follow_restart({K::started, "c1", now});
    now += 10s;
    EXPECT_TRUE(f.pace_follow_restart({K::ended, "", now}).empty());
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*f.delay()));
    EXPECT_TRUE(f.pace_follow_restart({K::console, "c1", now + *f.delay() - 1ms}).empty());
    now += *f.delay();
    EXPECT_EQ(f.pace_follow_restart({K::console, "c1", now}), std::vector<FollowAction>{start("c1")});
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // A run of a full minute starts the pacing again; a failed start counts as a run of zero.
  (void)f.pace_follow_restart({K::started, "c1", now});
  (void)f.pace_follow_restart({K::ended, "", now + 60s});
  EXPECT_EQ(*f.delay(), std::chrono::steady_clock::duration{1s});
  ASSERT_EQ(f.pace_follow_restart({K::console, "c1", now + 61s}).size(), 1u);
  (void)f.pace_follow_restart({K::ended, "", now + 61s});
  EXPECT_EQ(*f.delay(), std::chrono::steady_clock::duration{2s});
  // An end with no run and no pending start changes nothing.
  EXPECT_TRUE(f.pace_follow_restart({K::ended, "", now + 62s}).empty());
  EXPECT_EQ(*f.delay(), std::chrono::steady_clock::duration{2s});
}

}  // namespace
