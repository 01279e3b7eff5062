// Following the console session: stops, starts and the pacing of restarts, and which sessions
// are followed at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_follower.hpp"
#include "followed_sessions.hpp"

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

// The loop's schedule on a virtual clock: the console is looked at every 2 s, and a helper that
// died starts again the moment its pause has passed, not at the next regular look (which could
// add up to 2 s to the technician's wait).
TEST(ConsoleFollowing, AHelperThatDiedStartsAgainWhenItsPauseHasPassed) {
  using vq::service::ConsoleFollowing;
  ConsoleFollowing following(2s);
  std::vector<T> looks;
  T now = t0;
  const ConsoleFollowing::Look look = [&]() -> std::optional<std::string> {
    looks.push_back(now);
    return "c1";
  };
  // The helper's deaths, each a run after the previous start; the run before the first lasts
  // over a minute, the later ones a moment.
  const std::vector<T> deaths = {t0 + 61500ms, t0 + 63s, t0 + 66s};
  std::size_t next_death = 0;
  std::vector<FollowEvent> reports;
  std::vector<T> starts;
  while (now < t0 + 80s) {
    for (const auto& action : following.step(now, reports, look)) {
      ASSERT_EQ(action, start("c1")) << "at " << (now - t0).count();
      starts.push_back(now);
    }
    reports.clear();
    // What comes next: a start's report 100 ms after it, a death, or the loop's own wake.
    T wake = following.wake_at(now);
    if (!starts.empty() && starts.back() == now) {
      wake = now + 100ms;
      reports.push_back({K::started, "c1", wake});
    } else if (next_death < deaths.size() && deaths[next_death] <= wake) {
      wake = deaths[next_death++];
      reports.push_back({K::ended, "", wake});
    }
    ASSERT_GT(wake, now);
    now = wake;
  }
  // Started at once; after each death a pause of 1, 2, then 4 s, each start at its end.
  EXPECT_EQ(starts, (std::vector<T>{t0, t0 + 62500ms, t0 + 65s, t0 + 70s}));
  // The regular looks go on every 2 s between the starts.
  ASSERT_GE(looks.size(), 10u);
  EXPECT_EQ(std::vector<T>(looks.begin(), looks.begin() + 3), (std::vector<T>{t0, t0 + 2s, t0 + 4s}));
}

}  // namespace

// Which sessions the helper goes into: a person's own; a greeter or lock screen only while the
// policy allows the secure desktop; nothing else.
namespace followed {

using vq::service::ConsoleSession;
using vq::service::ConsoleSessions;
using vq::service::FollowedConsoleSessions;
using vq::service::SecureDesktopWatch;

struct OneSession final : ConsoleSessions {
  std::optional<ConsoleSession> session;
  std::optional<ConsoleSession> active() override { return session; }
};

TEST(FollowedConsoleSessions, APersonsOwnSessionAndTheSecureDesktopOnlyWhereAllowed) {
  const struct {
    const char* session_class;
    bool secure_desktop;
    bool followed;
  } rows[] = {
      {"user", false, true},         {"user", true, true},
      {"greeter", false, false},     {"greeter", true, true},
      {"lock-screen", false, false}, {"lock-screen", true, true},
      {"background", true, false},   {"manager", true, false},
      {"", true, false},  // a class that cannot be read
  };
  auto all = std::make_shared<OneSession>();
  bool allowed = false;
  FollowedConsoleSessions sessions(all, [&] { return allowed; });
  FollowedConsoleSessions never(all);
  for (const auto& r : rows) {
    all->session = ConsoleSession{"c9", 1000, "x11", 42, ":0", r.session_class};
    allowed = r.secure_desktop;
    EXPECT_EQ(sessions.active().has_value(), r.followed) << r.session_class << " " << r.secure_desktop;
    EXPECT_EQ(vq::service::console_followable(*all->session, r.secure_desktop), r.followed);
    EXPECT_EQ(never.active().has_value(), std::string(r.session_class) == "user") << r.session_class;
  }
  all->session.reset();
  EXPECT_FALSE(sessions.active());
}

// A greeter takes the console from the person (they signed out, or switched user): the helper
// is stopped and none is started there.
TEST(FollowedConsoleSessions, AGreeterInFrontIsNotFollowed) {
  auto all = std::make_shared<OneSession>();
  FollowedConsoleSessions sessions(all, [] { return false; });
  ConsoleFollower f;
  auto look = [&](T at) {
    const auto s = sessions.active();
    return f.pace_follow_restart(s ? FollowEvent{K::console, s->id, at} : FollowEvent{K::no_console, {}, at});
  };
  all->session = ConsoleSession{"c1", 1000, "x11", 42, ":0", "user"};
  EXPECT_EQ(look(t0), std::vector<FollowAction>{start("c1")});
  (void)f.pace_follow_restart({K::started, "c1", t0 + 1s});
  all->session = ConsoleSession{"c2", 110, "x11", 43, ":1", "greeter"};
  EXPECT_EQ(look(t0 + 2s), std::vector<FollowAction>{kStop});
  EXPECT_TRUE(f.pace_follow_restart({K::ended, "", t0 + 2100ms}).empty());
  EXPECT_TRUE(look(t0 + 4s).empty());
  EXPECT_TRUE(look(t0 + 64s).empty());
}

struct RecordingHost final : vq::agent::SessionHost {
  int starts = 0;
  int changes = 0;
  bool try_start(vq::agent::SessionStart) override { return ++starts, true; }
  void policy_changed(const std::optional<vq::agent::EffectivePolicy>&) override { ++changes; }
};

TEST(SecureDesktopWatch, NotesThePolicysFlagAndHandsEverythingOn) {
  RecordingHost host;
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  SecureDesktopWatch watch(host, allowed);
  vq::agent::EffectivePolicy with;
  with.view = true;
  with.secure_desktop = true;
  vq::agent::SessionStart start;
  start.policy = with;
  EXPECT_TRUE(watch.try_start(start));
  EXPECT_TRUE(*allowed);
  watch.policy_changed(vq::agent::EffectivePolicy{});
  EXPECT_FALSE(*allowed);
  watch.policy_changed(with);
  EXPECT_TRUE(*allowed);
  watch.policy_changed(std::nullopt);
  EXPECT_FALSE(*allowed);
  EXPECT_TRUE(watch.try_start(vq::agent::SessionStart{}));  // no policy: never
  EXPECT_FALSE(*allowed);
  EXPECT_EQ(host.starts, 2);
  EXPECT_EQ(host.changes, 3);
}

}  // namespace followed
