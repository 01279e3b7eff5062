// Whether a person is at the console, and the lock state as the helper's UI reads it.
#include <gtest/gtest.h>

#include <map>

#include "vq-helper/console_presence.hpp"
#include "vq-helper/helper_ui.hpp"
#include "vq-helper/local_input.hpp"

namespace {

using namespace vq::helper;

struct FixedLocks final : ConsoleLockSource {
  std::map<std::string, ConsoleLock> states;
  ConsoleLock lock_state(const std::string& session) override {
    auto it = states.find(session);
    return it == states.end() ? ConsoleLock::unknown : it->second;
  }
};

TEST(ConsolePresence, RuleTable) {
  struct Case {
    const char* what;
    std::optional<std::string> session;
    std::optional<ConsoleSessionInfo> info;
    bool present;
  };
  const std::vector<Case> cases = {
      {"no console session", std::nullopt, std::nullopt, true},
      {"information cannot be read", "c1", std::nullopt, true},
      {"signed in, unlocked", "c1", ConsoleSessionInfo{"ann", ConsoleLock::unlocked}, true},
      {"signed in, lock state unknown", "c1", ConsoleSessionInfo{"ann", ConsoleLock::unknown}, true},
      {"signed in, locked", "c1", ConsoleSessionInfo{"ann", ConsoleLock::locked}, false},
      {"nobody signed in", "c1", ConsoleSessionInfo{"", ConsoleLock::unlocked}, false},
      {"nobody signed in, locked", "c1", ConsoleSessionInfo{"", ConsoleLock::locked}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console_user_present(c.session, c.info), c.present);
  }
}

TEST(ConsolePresence, ReadsTheActiveSessionsUserAndLock) {
  auto locks = std::make_shared<FixedLocks>();
  std::optional<std::string> active = "c2";
  std::map<std::string, std::string> users = {{"c2", "bob"}};
  ConsolePresence presence([&] { return active; },
                           [&](const std::string& s) -> std::optional<std::string> {
                             auto it = users.find(s);
                             if (it == users.end()) return std::nullopt;
                             return it->second;
                           },
                           locks);
  EXPECT_TRUE(presence.console_user_present());  // lock unknown
  locks->states["c2"] = ConsoleLock::locked;
  EXPECT_FALSE(presence.console_user_present());
  locks->states["c1"] = ConsoleLock::unlocked;  // another session's state does not count
  EXPECT_FALSE(presence.console_user_present());
  locks->states["c2"] = ConsoleLock::unlocked;
  EXPECT_TRUE(presence.console_user_present());
  users["c2"] = "";
  EXPECT_FALSE(presence.console_user_present());
  users.clear();  // the user cannot be read: doubt counts as present
  locks->states["c2"] = ConsoleLock::locked;
  EXPECT_TRUE(presence.console_user_present());
  active.reset();
  EXPECT_TRUE(presence.console_user_present());
}

TEST(ConsolePresence, TheHelpersDesktopIsTheNormalOneOnlyWhileUnlocked) {
  EXPECT_TRUE(HeadlessUi().input_desktop_is_default());
  auto locks = std::make_shared<FixedLocks>();
  HeadlessUi ui(true, locks);
  EXPECT_FALSE(ui.input_desktop_is_default());  // cannot be told
  locks->states[""] = ConsoleLock::unlocked;
  EXPECT_TRUE(ui.input_desktop_is_default());
  locks->states[""] = ConsoleLock::locked;
  EXPECT_FALSE(ui.input_desktop_is_default());
}

}  // namespace

namespace {

// An idle time that every input resets: each drop between two readings is input, never told
// apart from injected input; an unreadable source is not known and breaks the chain.
TEST(IdleDrops, EachDropIsOneInput) {
  using vq::helper::IdleDrops;
  struct Step {
    std::optional<std::uint64_t> idle;
    std::uint64_t count;
    bool known;
  };
  const std::vector<Step> steps = {
      {5000, 0, true},        // the first reading is no input
      {5100, 0, true},        // rising: none
      {20, 1, true},          // a drop
      {120, 1, true},
      {120, 1, true},         // the same: none
      {0, 2, true},
      {std::nullopt, 2, false},
      {10, 2, true},          // after a gap nothing to compare with
      {5, 3, true},
  };
  IdleDrops drops;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto idle = drops.update(steps[i].idle);
    EXPECT_EQ(idle.input_count, steps[i].count);
    EXPECT_EQ(idle.known, steps[i].known);
    EXPECT_FALSE(idle.own_input_only);
    if (steps[i].idle) {
      EXPECT_EQ(idle.idle_ms, *steps[i].idle);
    }
  }
}

}  // namespace
