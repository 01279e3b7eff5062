// Starting the session helper: the session's environment, the credential steps in their order
// against a fake, and the refusals before anything is started.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helper_launch.hpp"

namespace {

using namespace vq::service;

TEST(HelperLaunch, OnlyTheSessionsNamesAreTakenFromTheLeader) {
  using namespace std::string_literals;
  const std::string environ =
      "PATH=/evil\0DISPLAY=:7\0LD_PRELOAD=/tmp/x.so\0XAUTHORITY=/home/p/.Xauthority\0HOME=/home/p\0"
      "LANG=de_DE.UTF-8\0XDG_RUNTIME_DIR=/run/user/1000\0DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0"
      "DISPLAYX=:9\0DISPLAY=:8\0NOEQUALS\0WAYLAND_DISPLAY=wayland-0\0XDG_SESSION_TYPE=tty\0XDG_CURRENT_DESKTOP=GNOME\0"s;
  EXPECT_EQ(session_environment(environ),
            (std::vector<std::string>{"DISPLAY=:8", "XAUTHORITY=/home/p/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "HOME=/home/p",
                                      "LANG=de_DE.UTF-8", "WAYLAND_DISPLAY=wayland-0", "XDG_CURRENT_DESKTOP=GNOME"}));
  EXPECT_TRUE(session_environment("").empty());
  // A development build's test control of the helper passes only when asked for.
  const std::string with_control = "VQ_HELPER_CONTROL_LOG=/t/log\0DISPLAY=:1\0VQ_HELPER_CONTROL=/t/in\0"s;
  EXPECT_EQ(session_environment(with_control), (std::vector<std::string>{"DISPLAY=:1"}));
  EXPECT_EQ(session_environment(with_control, kDevelopmentSessionEnvironment),
            (std::vector<std::string>{"DISPLAY=:1", "VQ_HELPER_CONTROL=/t/in", "VQ_HELPER_CONTROL_LOG=/t/log"}));
}

TEST(HelperLaunch, TheSessionCompletesTheLeadersEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> leader;
    ConsoleSession session;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"x11 leader with everything",
       {"DISPLAY=:3", "XDG_RUNTIME_DIR=/r", "HOME=/h"},
       ConsoleSession{"c1", 1000, "x11", 1, ":0"},
       {"DISPLAY=:3", "XDG_RUNTIME_DIR=/r", "HOME=/h", "XDG_SESSION_TYPE=x11", "PATH=/usr/local/bin:/usr/bin:/bin"}},
      {"x11 from logind, no Wayland places",
       {},
       ConsoleSession{"c1", 1000, "x11", 1, ":0"},
       {"DISPLAY=:0", "HOME=/home/p", "XDG_SESSION_TYPE=x11", "PATH=/usr/local/bin:/usr/bin:/bin"}},
      {"wayland leader naming its places and XWayland",
       {"DISPLAY=:1", "XDG_RUNTIME_DIR=/r", "DBUS_SESSION_BUS_ADDRESS=unix:path=/r/b", "HOME=/h", "WAYLAND_DISPLAY=w-1"},
       ConsoleSession{"c1", 1000, "wayland", 1, ""},
       {"DISPLAY=:1", "XDG_RUNTIME_DIR=/r", "DBUS_SESSION_BUS_ADDRESS=unix:path=/r/b", "HOME=/h", "WAYLAND_DISPLAY=w-1",
        "XDG_SESSION_TYPE=wayland", "PATH=/usr/local/bin:/usr/bin:/bin"}},
      {"wayland leader naming nothing",
       {},
       ConsoleSession{"c1", 1000, "wayland", 1, ""},
       {"HOME=/home/p", "XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland", "PATH=/usr/local/bin:/usr/bin:/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper_environment(c.leader, c.session, 1000, "/home/p"), c.want);
  }
}

struct FakeSteps final : CredentialSteps {
  std::vector<std::string> calls;
  std::string fail_at;
  int step(const char* name) {
    calls.push_back(name);
    return fail_at == name ? 1 : 0;
  }
  int set_groups(const std::vector<gid_t>& g) override {
    calls.push_back("groups:" + std::to_string(g.size()));
    return fail_at == "groups" ? 1 : 0;
  }
  int set_gid(gid_t gid) override { return step(("gid:" + std::to_string(gid)) == "gid:100" ? "gid" : "gid?"); }
  int drop_bounding_capabilities() override { return step("bounding"); }
  int clear_ambient_capabilities() override { return step("ambient"); }
  int set_uid(uid_t uid) override { return step(uid == 1000 ? "uid" : "uid?"); }
  int no_new_privileges() override { return step("no_new_privs"); }
  int check_cannot_regain(uid_t, gid_t) override { return step("regain"); }
};

TEST(HelperLaunch, CredentialStepsRunInOrderAndStopAtTheFirstFailure) {
  HelperUser user{"person", 1000, 100, {100, 27, 44}, "/home/person"};
  FakeSteps all;
  EXPECT_EQ(become_user(all, user), nullptr);
  EXPECT_EQ(all.calls, (std::vector<std::string>{"groups:3", "gid", "bounding", "ambient", "uid", "no_new_privs", "regain"}));
  for (const char* failing : {"groups", "gid", "bounding", "ambient", "uid", "no_new_privs", "regain"}) {
    SCOPED_TRACE(failing);
    FakeSteps steps;
    steps.fail_at = failing;
    const char* failed = become_user(steps, user);
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed, failing);
    EXPECT_EQ(steps.calls.back().substr(0, std::string(failing).size()), failing);  // nothing after it
  }
}

struct FixedSessions final : ConsoleSessions {
  std::optional<ConsoleSession> session;
  std::optional<ConsoleSession> active() override { return session; }
};
struct Log final : DecisionSink {
  std::vector<std::string> lines;
  void log_decision_event(const DecisionEvent& e) override { lines.push_back(decision_event_text(e)); }
};

TEST(HelperLaunch, RefusesWithoutAGraphicalConsoleSessionAndNeverAsRoot) {
  struct Case {
    std::optional<ConsoleSession> session;
    const char* step;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "no_console_session"},
      {ConsoleSession{"c1", 1000, "tty", 1, ""}, "no_graphical_session"},
      {ConsoleSession{"c1", 1000, "mir", 1, ""}, "no_graphical_session"},
      {ConsoleSession{"c1", 0, "x11", 1, ":0"}, "start"},
      {ConsoleSession{"c1", 0, "wayland", 1, ""}, "start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto sessions = std::make_shared<FixedSessions>();
    sessions->session = c.session;
    auto log = std::make_shared<Log>();
    HelperLauncher launcher({"/nonexistent/vq-helper", "/proc", sessions, log});
    EXPECT_FALSE(launcher.start_helper().has_value());
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_NE(log->lines[0].find(c.step), std::string::npos) << log->lines[0];
    EXPECT_FALSE(launcher.current_pid().has_value());
  }
}

}  // namespace
