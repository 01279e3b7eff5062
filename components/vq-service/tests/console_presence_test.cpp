// Who counts as present at the console: the rule as a table, and logind's lock hint read over a
// private bus from a stand-in for logind.
#include "console_presence.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_logind.hpp"
#include "private_bus.hpp"

namespace vq::service {
namespace {

using media::testing::FakeLogind;
using media::testing::PrivateBus;
using media::testing::SystemBusAddress;

TEST(ConsoleUserPresent, TheRule) {
  // An empty optional stands for a fact that could not be read. That differs from the empty name
  // in the last row, which was read and counts as nobody.
  const std::optional<std::string> unread;
  struct Case {
    const char* what;
    ConsolePresenceFacts facts;
    bool present;
  };
  // In these rows a missing fact alone does not count against the user. What gives false is a lock
  // known to be on, a class of greeter or lock-screen, or a name read as empty. A lock hint of
  // true is enough even with name and class unread.
  const Case cases[] = {
      {"no console session", {false, unread, unread, std::nullopt}, true},
      {"signed in, unlocked", {true, "ana", "user", false}, true},
      {"signed in, lock unknown", {true, "ana", "user", std::nullopt}, true},
      {"nothing could be read", {true, unread, unread, std::nullopt}, true},
      {"locked", {true, "ana", "user", true}, false},
      {"locked, user unknown", {true, unread, unread, true}, false},
      {"the login screen", {true, "greeter-user", "greeter", false}, false},
      {"a lock screen in front", {true, "ana", "lock-screen", std::nullopt}, false},
      {"no user name", {true, "", "user", false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(console_user_present(c.facts), c.present) << c.what;
}

TEST(ConsoleUserPresent, LockHintFromLogind) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  SystemBusAddress on(bus.address());
  EXPECT_EQ(read_locked_hint("c3", 300), std::nullopt) << "logind is not on the bus";
  {
    FakeLogind logind(bus.address(), "c3", true);
    ASSERT_TRUE(logind.ready());
    EXPECT_EQ(read_locked_hint("c3"), true);
    ASSERT_TRUE(logind.set(false));
    EXPECT_EQ(read_locked_hint("c3"), false);
    EXPECT_EQ(read_locked_hint("c4", 300), std::nullopt) << "a session logind does not know";
    // An empty id gives no hint even while logind is there to answer.
    EXPECT_EQ(read_locked_hint(""), std::nullopt);
  }
  SystemBusAddress gone("unix:path=/nonexistent/bus");
  EXPECT_EQ(read_locked_hint("c3", 300), std::nullopt) << "no bus";
}

}  // namespace
}  // namespace vq::service
