// Starting the session helper: the session's environment, the credential steps in their order
// against a fake, the refusals before anything is started, and how a started helper is ended.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <sstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper_launch.hpp"
#include "no_credential_steps.hpp"
#include "temp_folder.hpp"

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
       {"DISPLAY=:3", "XDG_RUNTIME_DIR=/r", "HOME=/h", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "XDG_SESSION_TYPE=x11", "PATH=/usr/local/bin:/usr/bin:/bin"}},
      {"x11 from logind and the user's standard places, no compositor",
       {},
       ConsoleSession{"c1", 1000, "x11", 1, ":0"},
       {"DISPLAY=:0", "HOME=/home/p", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XDG_SESSION_TYPE=x11",
        "PATH=/usr/local/bin:/usr/bin:/bin"}},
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

// A stand-in for /proc with one process: its status (whose "Uid:" line holds the four ids given)
// and its environment, under the pid of a real process (which the reader holds while it reads).
// Readable by anyone: the launcher reads the environment as the session's user.
struct FakeProc {
  vq::service::testing::TempFolder folder;
  std::filesystem::path proc = folder / "proc";
  void process(pid_t pid, const std::string& uid_line, const std::string& environ) {
    namespace fs = std::filesystem;
    const auto dir = proc / std::to_string(pid);
    fs::create_directories(dir);
    vq::service::testing::put(dir / "status", "Name:\tsession-lead\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
                                                  "\n" + uid_line + "\nGid:\t100\t100\t100\t100\n");
    vq::service::testing::put(dir / "environ", environ);
    for (const auto& p : {folder.path, proc, dir}) fs::permissions(p, fs::perms(0755));
    for (const auto& p : {dir / "status", dir / "environ"}) fs::permissions(p, fs::perms(0644));
  }
};

// The test process itself as the reader: nothing is switched to read the stand-in's files.
HelperUser self() { return HelperUser{"self", ::getuid(), ::getgid(), {}, "/"}; }

std::string uids(uid_t real, uid_t effective, uid_t saved, uid_t fs) {
  return "Uid:\t" + std::to_string(real) + "\t" + std::to_string(effective) + "\t" + std::to_string(saved) + "\t" +
         std::to_string(fs);
}

// Only the person's own process in their own session speaks for the session: a leader pid
// taken by another user's process (or by the person's process in another session) would hand
// the helper that user's display, cookie, runtime folder and bus.
TEST(HelperLaunch, TheLeadersEnvironmentIsTakenOnlyFromThePersonsOwnProcessInTheSession) {
  using namespace std::string_literals;
  const uid_t person = 1000, other = 1001;
  const std::string environ = "DISPLAY=:3\0XAUTHORITY=/home/p/.Xauthority\0"s;
  struct Case {
    const char* what;
    std::string uid_line;
    std::optional<std::string> in_session;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the person's process in the session", uids(person, person, person, person), "c1", true},
      {"another user's process", uids(other, other, other, other), "c1", false},
      {"another user's process claiming the person's real uid", uids(person, other, other, other), "c1", false},
      {"effective uid another's", uids(person, other, person, person), "c1", false},
      {"saved uid another's", uids(person, person, other, person), "c1", false},
      {"file-system uid another's", uids(person, person, person, other), "c1", false},
      {"root's process (a display manager's worker)", uids(0, 0, 0, 0), "c1", false},
      {"the person's process in another session", uids(person, person, person, person), "c2", false},
      {"the person's process in no session", uids(person, person, person, person), std::nullopt, false},
      {"three uids", "Uid:\t1000\t1000\t1000", "c1", false},
      {"five uids", uids(person, person, person, person) + "\t1000", "c1", false},
      {"an unreadable uid", "Uid:\t1000\t1000\tx\t1000", "c1", false},
      {"no uid line", "Uid1:\t1000\t1000\t1000\t1000", "c1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    proc.process(::getpid(), c.uid_line, environ);
    std::vector<pid_t> asked;
    const auto session_of = [&](pid_t pid) {
      asked.push_back(pid);
      return c.in_session;
    };
    const ConsoleSession session{"c1", person, "x11", ::getpid(), ":0"};
    const auto got = leader_environ(session, proc.proc, session_of, self());
    EXPECT_EQ(got.has_value(), c.taken);
    if (got) {
      EXPECT_EQ(*got, environ);
    }
    for (pid_t p : asked) EXPECT_EQ(p, ::getpid());
  }
  // No leader, or a leader with no status at all.
  FakeProc empty;
  const auto in_c1 = [](pid_t) { return std::optional<std::string>("c1"); };
  EXPECT_FALSE(leader_environ(ConsoleSession{"c1", person, "x11", 0, ":0"}, empty.proc, in_c1, self()));
  EXPECT_FALSE(leader_environ(ConsoleSession{"c1", person, "x11", ::getpid(), ":0"}, empty.proc, in_c1, self()));
}

// The leader is held while it is read: once it has ended (and been reaped) its pid may name any
// other process, and nothing read under that pid counts.
TEST(HelperLaunch, ALeaderThatEndsBeforeOrWhileItIsReadGivesNothing) {
  const uid_t person = 1000;
  auto child = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  FakeProc proc;
  // Still running: taken.
  const pid_t running = child();
  ASSERT_GT(running, 0);
  proc.process(running, uids(person, person, person, person), std::string("HOME=/home/p\0", 13));
  const auto in_c1 = [](pid_t) { return std::optional<std::string>("c1"); };
  EXPECT_TRUE(leader_environ(ConsoleSession{"c1", person, "x11", running, ""}, proc.proc, in_c1, self()).has_value());
  // Ends while logind is asked about it: what was read no longer counts.
  bool ended = false;
  const auto ends_meanwhile = [&](pid_t pid) {
    end(pid);
    ended = true;
    return std::optional<std::string>("c1");
  };
  EXPECT_FALSE(leader_environ(ConsoleSession{"c1", person, "x11", running, ""}, proc.proc, ends_meanwhile, self()).has_value());
  if (!ended) end(running);
  // Gone before: nothing is read.
  EXPECT_FALSE(leader_environ(ConsoleSession{"c1", person, "x11", running, ""}, proc.proc, in_c1, self()).has_value());
}

// The service reads the leader's environment without the power to read any process's memory
// (CAP_SYS_PTRACE, which its unit does not keep): the environment is opened with the user's
// file-system ids, which the kernel accepts when the leader's uids and gids are all the
// user's, and the thread's own ids are back afterwards. Run as root, against a real process of
// another user (nobody's), with this thread's effective capabilities the service's alone (the
// unit's bounding set: no CAP_SYS_PTRACE, nor the file-access or administration ones that
// would pass the kernel's check too).
class WithTheServicesCapabilities {
 public:
  WithTheServicesCapabilities() {
    if (::syscall(SYS_capget, &header_, data_) != 0) return;
    __user_cap_data_struct less[2] = {data_[0], data_[1]};
    less[0].effective = less[1].effective = 0;
    for (int cap : {CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_KILL})
      less[CAP_TO_INDEX(cap)].effective |= data_[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap);
    dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithTheServicesCapabilities() {
    if (dropped_) ::syscall(SYS_capset, &header_, data_);
  }
  bool dropped() const { return dropped_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[2]{};
  bool dropped_ = false;
};

// A process of `uid` and `gid` (sleep, started fresh so that the kernel counts it as readable
// by its user) with a known environment; ended when destroyed.
struct OtherUsersProcess {
  pid_t pid = -1;
  OtherUsersProcess(uid_t uid, gid_t gid) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
      char* envp[] = {const_cast<char*>("VQ_MARK=leader"), nullptr};
      if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0)
        ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }  // end of file: the child has run sleep (or ended)
    ::close(ready[0]);
  }
  ~OtherUsersProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(HelperLaunch, TheLeadersEnvironmentIsReadWithTheUsersFileSystemIdsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const HelperUser user{"nobody", nobody, nobody, {}, "/nonexistent"};
  const auto in_c1 = [](pid_t) { return std::optional<std::string>("c1"); };
  struct Case {
    const char* what;
    gid_t leader_gid;
    const HelperUser& reader;
    std::string want;
  };
  const HelperUser root = self();
  const std::vector<Case> cases = {
      {"read as the user", nobody, user, std::string("VQ_MARK=leader\0", 15)},
      {"read as root", nobody, root, ""},
      {"a leader whose gids are not the user's (set-group-id)", nobody - 1, user, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OtherUsersProcess leader(nobody, c.leader_gid);
    ASSERT_GT(leader.pid, 0);
    const ConsoleSession session{"c1", nobody, "x11", leader.pid, ":0"};
    std::optional<std::string> got;
    {
      const WithTheServicesCapabilities less;
      ASSERT_TRUE(less.dropped());
      got = leader_environ(session, "/proc", in_c1, c.reader);
      // The thread's own file-system ids are back.
      EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
      EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(got.value_or(""), c.want);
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

using vq::service::testing::NoSteps;

// A helper is asked to stop and given its time: one that ends itself runs its clean-up (here a
// stand-in that notes it, as the real helper releases the keys the technician held) and is not
// killed; one that ignores the request is killed once the grace has passed.
TEST(HelperLaunch, AHelperIsAskedToStopAndKilledOnlyWhenItDoesNotEndItself) {
  vq::service::testing::TempFolder folder;
  struct Case {
    const char* what;
    const char* on_term;
    std::chrono::milliseconds grace;
    bool cleaned, exited_itself;
  };
  const Case cases[] = {
      {"ends itself", "echo released > \"$0.ended\"; exit 0", std::chrono::seconds(60), true, true},
      {"ignores the request", "", std::chrono::milliseconds(100), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto program = folder / ("helper-" + std::to_string(n++));
    vq::service::testing::put(program, std::string("#!/bin/sh\ntrap '") + c.on_term +
                                           "' TERM\n: > \"$0.ready\"\nwhile :; do sleep 0.05; done\n");
    ::chmod(program.c_str(), 0755);
    auto sessions = std::make_shared<FixedSessions>();
    const uid_t uid = ::getuid() != 0 ? ::getuid() : 65534;
    sessions->session = ConsoleSession{"c1", uid, "x11", 0, ":5"};
    HelperLaunchOptions options{program, "/proc", sessions, std::make_shared<Log>()};
    options.credentials = [] { return std::make_unique<NoSteps>(); };
    options.stop_grace = c.grace;
    HelperLauncher launcher(options);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::optional<int>> exit_code;
    launcher.on_exit([&](pid_t, std::optional<int> code) {
      std::lock_guard lock(mutex);
      exit_code.emplace(code);
      changed.notify_all();
    });
    auto started = launcher.start_helper();
    ASSERT_TRUE(started.has_value());
    // Asked only once its trap is set (before, a TERM would end it plainly).
    const auto ready = program.string() + ".ready";
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready));
    launcher.stop_helper();
    EXPECT_EQ(std::filesystem::exists(program.string() + ".ended"), c.cleaned);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return exit_code.has_value(); }));
    }
    EXPECT_EQ(exit_code->has_value(), c.exited_itself);  // an exit code, not a kill
    EXPECT_FALSE(launcher.current_pid().has_value());
    ::close(started->link_fd);
  }
}

// The helper as launched: the leader's names when the leader is the person's own process in the
// session, else the user's standard places and logind's display, and nothing of the leader's.
TEST(HelperLaunch, TheHelperGetsTheLeadersNamesOnlyFromThePersonsOwnLeader) {
  using namespace std::string_literals;
  const uid_t uid = ::getuid() != 0 ? ::getuid() : 65534;
  const auto user = look_up_user(uid);
  ASSERT_TRUE(user.has_value());
  const std::string runtime = "/run/user/" + std::to_string(uid);
  struct Case {
    const char* what;
    std::optional<std::string> leader_in;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"the person's leader",
       "c1",
       {{"DISPLAY", ":3"},
        {"XAUTHORITY", "/tmp/person/.Xauthority"},
        {"XDG_RUNTIME_DIR", "/tmp/person-run"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/person-run/bus"},
        {"HOME", "/tmp/person"}}},
      {"a leader in another session",
       "c2",
       {{"DISPLAY", ":5"},
        {"XAUTHORITY", ""},
        {"XDG_RUNTIME_DIR", runtime},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
        {"HOME", user->home}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    proc.process(::getpid(), uids(uid, uid, uid, uid),
                 "DISPLAY=:3\0XAUTHORITY=/tmp/person/.Xauthority\0XDG_RUNTIME_DIR=/tmp/person-run\0"
                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/person-run/bus\0HOME=/tmp/person\0"s);
    const auto program = proc.folder / ("helper-" + std::to_string(n++));
    vq::service::testing::put(program, "#!/bin/sh\nenv > \"$0.part\"\nmv \"$0.part\" \"$0.env\"\n");
    ::chmod(program.c_str(), 0755);
    auto sessions = std::make_shared<FixedSessions>();
    sessions->session = ConsoleSession{"c1", uid, "x11", ::getpid(), ":5"};
    HelperLaunchOptions options{program, proc.proc, sessions, std::make_shared<Log>()};
    options.credentials = [] { return std::make_unique<NoSteps>(); };
    options.session_of = [&](pid_t) { return c.leader_in; };
    HelperLauncher launcher(options);
    auto started = launcher.start_helper();
    ASSERT_TRUE(started.has_value());
    ::close(started->link_fd);
    const auto written = program.string() + ".env";
    for (int i = 0; i < 3000 && !std::filesystem::exists(written); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, std::string> env;
    std::istringstream lines(vq::service::testing::slurp(written));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [name, value] : c.want) {
      SCOPED_TRACE(name);
      if (value.empty()) {
        EXPECT_EQ(env.count(name), 0u);
      } else {
        EXPECT_EQ(env[name], value);
      }
    }
    EXPECT_EQ(env["XDG_SESSION_TYPE"], "x11");
  }
}

}  // namespace
