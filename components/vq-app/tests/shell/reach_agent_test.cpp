/*
 * Tests how the app finds, stops, ends and starts the background agent of a server, and how it
 * reads and writes the agent's autostart entry. A running agent is known by a lock file it holds,
 * and it is asked to stop through a Unix socket; both names derive from the server's address. The
 * tests play the agent inside this process with FakeAgent, or as a real child process where a kill
 * is expected. Waits for a stop mostly run on a made-up clock that only the sleep callback moves.
 * Files live under a temporary folder for each test.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "runtime_folder.hpp"
#include "vq-app/shell/reach_agent.hpp"
#include "vq-os/server_tag.hpp"

namespace {

using namespace vq::app::shell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApi = "https://api.example.test";

TEST(ReachObjects, NamesCarryTheServerTag) {
  const auto tag = vq::os::reach_object_suffix(kApi);
  EXPECT_EQ(reach_lock_name(kApi), "Velmarquin-reach-" + tag);
  // Trailing slashes do not change the tag, so two spellings of one server share their lock and
  // socket, while another host gets its own.
  EXPECT_EQ(reach_stop_name(kApi + "//"), "Velmarquin-reach-stop-" + tag);
  EXPECT_NE(reach_lock_name("https://other.example.test"), reach_lock_name(kApi));
}

// A stand-in agent: holds the lock; optionally listens on the stop socket and, once asked,
// lets go of its lock after `linger` (removing the device file first when `leaves`).
class FakeAgent {
 public:
  FakeAgent(const fs::path& objects, const std::string& api, bool listens) : objects_(objects), api_(api) {
    fs::create_directories(objects);
    lock_ = ::open((objects / reach_lock_name(api)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
    if (!listens) return;
    const auto path = (objects / reach_stop_name(api)).string();
    sockaddr_un address{};
    // The address starts zeroed, so the copied path ends in a NUL as long as it is shorter than
    // sun_path.
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    (void)::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
  }
  ~FakeAgent() {
    // Joined first, because on_stop may still be calling release() on that thread. The thread
    // waits in accept until somebody connects, so a test that calls serve must also send a stop,
    // or this join never returns.
    if (thread_.joinable()) thread_.join();
    release();
    if (listener_ >= 0) ::close(listener_);
  }
  // Serves one stop request on a thread.
  void serve(std::function<void()> on_stop) {
    thread_ = std::thread([this, on_stop] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      char buffer[8] = {};
      const auto got = ::recv(peer, buffer, sizeof buffer, 0);
      ::close(peer);
      // A failed recv gives -1, which is clamped to 0 and read as an empty request, so on_stop
      // does not run.
      if (std::string_view(buffer, std::size_t(std::max<ssize_t>(got, 0))) == "stop") on_stop();
    });
  }
  void release() {
    // Closing the descriptor drops the lock. The -1 makes later calls harmless: the destructor and
    // the clock callbacks may call this again after the lock is gone.
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

 private:
  fs::path objects_;
  std::string api_;
  int lock_ = -1, listener_ = -1;
  std::thread thread_;
};

struct Folders {
  vq::app::shell::testing::RuntimeFolder tmp;
  fs::path objects = fs::path(tmp.path()) / "velmarquin";
  fs::path reach = fs::path(tmp.path()) / "reach";
  Folders() {
    fs::create_directories(reach);
    std::ofstream(reach / "device") << "vq-device 1\nd\n00\n";
  }
};

TEST(ReachObjects, RunningFollowsTheLockOfTheSameServer) {
  Folders f;
  EXPECT_FALSE(reach_running(f.objects, kApi));
  FakeAgent agent(f.objects, kApi, false);
  EXPECT_TRUE(reach_running(f.objects, kApi));
  EXPECT_TRUE(reach_running(f.objects, kApi + "/"));
  EXPECT_FALSE(reach_running(f.objects, "https://other.example.test"));
  // The probe leaves the lock as it found it.
  EXPECT_TRUE(reach_running(f.objects, kApi));
  agent.release();
  EXPECT_FALSE(reach_running(f.objects, kApi));
}

TEST(ReachStop, AgentThatLeavesTakesItsDeviceFile) {
  Folders f;
  FakeAgent agent(f.objects, kApi, true);
  agent.serve([&] {
    // The file goes before the lock, so whoever sees the lock free finds the file already gone. In
    // the other order the result could come out as stopped_device_kept.
    fs::remove(f.reach / "device");
    agent.release();
  });
  EXPECT_EQ(run_reach_stop(f.objects, kApi, f.reach), StopOutcome::stopped_device_gone);
}

TEST(ReachStop, AgentThatCouldNotLeaveKeepsIt) {
  Folders f;
  FakeAgent agent(f.objects, kApi, true);
  agent.serve([&] { agent.release(); });
  EXPECT_EQ(run_reach_stop(f.objects, kApi, f.reach), StopOutcome::stopped_device_kept);
}

TEST(ReachStop, NoAnswerWithoutAgentSocketOrInTime) {
  Folders f;
  EXPECT_EQ(run_reach_stop(f.objects, kApi, f.reach), StopOutcome::no_answer);  // not running
  {
    // Running without a stop socket: no answer at once, without waiting.
    FakeAgent agent(f.objects, kApi, false);
    int sleeps = 0;
    ReachStopClock clock;
    // Counts the waits instead of sleeping; zero shows that the missing socket alone settled the
    // answer.
    clock.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    EXPECT_EQ(run_reach_stop(f.objects, kApi, f.reach, clock), StopOutcome::no_answer);
    EXPECT_EQ(sleeps, 0);
  }
  // An agent that holds on: seen as stopped at 19.9 seconds, no answer after 20.
  for (auto [release_at, expected] : {std::pair{19'900ms, StopOutcome::stopped_device_kept},
                                      std::pair{20'200ms, StopOutcome::no_answer}}) {
    FakeAgent agent(f.objects, kApi, true);
    agent.serve([] {});
    auto now = std::chrono::steady_clock::time_point{};
    ReachStopClock clock;
    clock.now = [&] { return now; };
    // Each sleep moves the made-up time by d and frees the lock once release_at is reached, so 20
    // seconds pass at once. At 19.9 s the lock is free before the limit; at 20.2 s the wait has
    // already given up. The init capture copies release_at, since C++17 lambdas cannot capture a
    // structured binding.
    clock.sleep = [&, release_at = release_at](std::chrono::milliseconds d) {
      now += d;
      if (now - std::chrono::steady_clock::time_point{} >= release_at) agent.release();
    };
    EXPECT_EQ(run_reach_stop(f.objects, kApi, f.reach, clock), expected);
  }
}

TEST(ReachEnd, AnAgentThatHoldsOnIsEndedButNoOtherProgram) {
  Folders f;
  {
    // Whoever else listens there (this test program) is never ended: the lock stays.
    FakeAgent other(f.objects, kApi, true);
    auto t = std::chrono::steady_clock::time_point{};
    ReachStopClock clock{[&] { return t; }, [&](std::chrono::milliseconds d) { t += d; }};
    // The listener is this very process, so ending it by mistake would kill the test run.
    EXPECT_FALSE(end_reach_agent(f.objects, kApi, clock));
    EXPECT_TRUE(reach_running(f.objects, kApi));
  }
  // A hung agent: a program named "vq-reach" (a copy of sleep) that holds the lock and listens.
  const auto program = fs::path(f.tmp.path()) / "vq-reach";
  fs::copy_file("/bin/sleep", program);
  const auto lock_path = f.objects / reach_lock_name(kApi);
  const auto socket_path = (f.objects / reach_stop_name(kApi)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // The paths and the address are built before the fork, leaving the child little but system calls
  // to make before it becomes the agent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)::unlink(socket_path.c_str());  // the stand-in's, left behind
    // Opened without O_CLOEXEC, unlike in FakeAgent: the lock and the socket must survive execl,
    // so that the copy of sleep holds both.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
      ::_exit(1);
    ::execl(program.c_str(), "vq-reach", "60", nullptr);
    ::_exit(127);
  }
  const auto exe = "/proc/" + std::to_string(child) + "/exe";
  // The link shows the copy only after execl, and by then the lock and the socket are in place.
  // This waits up to 5 seconds (500 times 10 ms); if the child failed, the next assertion reports
  // it.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink(exe, ec) == program) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reach_running(f.objects, kApi));
  EXPECT_TRUE(end_reach_agent(f.objects, kApi));
  EXPECT_FALSE(reach_running(f.objects, kApi));
  int status = 0;
  // Collects the child and shows how it ended: by SIGKILL, not by sleep running out after 60
  // seconds.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ReachProcess, MissingProgramIsNotStarted) {
  vq::app::shell::testing::RuntimeFolder tmp;
  EXPECT_FALSE(start_reach_process(tmp.path()));
  EXPECT_FALSE(is_packaged(tmp.path()));
  std::ofstream(fs::path(tmp.path()) / "Velmarquin.package") << "task VelmarquinReach vq-reach\n";
  EXPECT_TRUE(is_packaged(tmp.path()));
}

TEST(ReachProcess, StartsTheProgramDetached) {
  vq::app::shell::testing::RuntimeFolder tmp;
  const fs::path program = fs::path(tmp.path()) / "vq-reach";
  const fs::path mark = fs::path(tmp.path()) / "ran";
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << mark.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(start_reach_process(tmp.path()));
  // The start returns without waiting for the script, so its mark is polled for up to 2 seconds.
  for (int i = 0; i < 100 && !fs::exists(mark); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(mark));
}

// ---- the autostart entry ---------------------------------------------------------------------

struct Autostart {
  vq::app::shell::testing::RuntimeFolder tmp;
  AutostartPlaces places{fs::path(tmp.path()) / "home/autostart" / kReachAutostartName,
                         {fs::path(tmp.path()) / "etc/autostart" / kReachAutostartName}};
  void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

TEST(StartupEntry, StatesFromTheUsersAndTheSystemsEntries) {
  // An absent file is nullopt in the table. The user's entry, when there is one, decides alone;
  // the system's counts only without it, and then gives the _by_policy states.
  const std::string on = autostart_entry_text("/opt/velmarquin/vq-reach");
  const std::string off = on + "Hidden=true\n";
  struct Case {
    const char* name;
    std::optional<std::string> user, system;
    StartupState state;
  } cases[] = {
      {"never turned on", std::nullopt, std::nullopt, StartupState::disabled_by_user},
      {"on", on, std::nullopt, StartupState::enabled},
      {"hidden by the user", off, std::nullopt, StartupState::disabled_by_user},
      {"turned off in a session manager", on + "X-GNOME-Autostart-enabled=false\n", std::nullopt,
       StartupState::disabled_by_user},
      {"system entry", std::nullopt, on, StartupState::enabled_by_policy},
      {"system entry hidden", std::nullopt, off, StartupState::disabled_by_policy},
      {"the user's entry wins", on, off, StartupState::enabled},
      {"Hidden in another group", on + "[Desktop Action x]\nHidden=true\n", std::nullopt, StartupState::enabled},
  };
  for (const auto& c : cases) {
    Autostart a;
    if (c.user) a.put(a.places.user, *c.user);
    if (c.system) a.put(a.places.system[0], *c.system);
    EXPECT_EQ(read_startup_state(a.places), c.state) << c.name;
  }
}

TEST(StartupEntry, EnableKeepsTheUsersChoiceAndDisableRemoves) {
  Autostart a;
  // A missing entry and a hidden one both read as disabled_by_user, yet enabling treats them
  // differently: it creates the missing one and leaves the hidden one as it is.
  EXPECT_EQ(enable_startup_task(a.places, "/opt/velmarquin/vq-reach"), StartupState::enabled);
  EXPECT_TRUE(fs::exists(a.places.user));
  disable_startup_task(a.places);
  EXPECT_FALSE(fs::exists(a.places.user));
  EXPECT_EQ(read_startup_state(a.places), StartupState::disabled_by_user);
  // Turned off by the user: enabling leaves it so.
  a.put(a.places.user, autostart_entry_text("/x") + "Hidden=true\n");
  EXPECT_EQ(enable_startup_task(a.places, "/opt/velmarquin/vq-reach"), StartupState::disabled_by_user);
  // With a system entry, disabling writes a hidden entry of the user's.
  Autostart b;
  b.put(b.places.system[0], autostart_entry_text("/x"));
  EXPECT_EQ(enable_startup_task(b.places, "/x"), StartupState::enabled_by_policy);
  disable_startup_task(b.places);
  EXPECT_EQ(read_startup_state(b.places), StartupState::disabled_by_user);
}

TEST(StartupEntry, ExecLineQuotesThePath) {
  const auto text = autostart_entry_text("/opt/my \"odd\" $dir\\100%/vq-reach");
  // Two layers of escaping: quoting puts a backslash before a quote, dollar or backslash, then the
  // entry's string format doubles each backslash. So one backslash in the path becomes four, a
  // quote gets two before it, and % becomes %%.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"odd\\\\\" \\\\$dir\\\\\\\\100%%/vq-reach\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Velmarquin-Task=VelmarquinReach\n"), std::string::npos);
  EXPECT_FALSE(autostart_entry_disabled(text));
}

TEST(StartupEntry, PlacesFromTheEnvironment) {
  auto env = [](std::map<std::string, std::string> vars) {
    // Captured by value, because the returned function outlives the parameter.
    return [vars](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto p = autostart_places(env({{"HOME", "/home/a"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user, fs::path("/home/a/.config/autostart/velmarquin-reach.desktop"));
  EXPECT_EQ(p->system, std::vector<fs::path>{"/etc/xdg/autostart/velmarquin-reach.desktop"});
  p = autostart_places(env({{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CONFIG_DIRS", "/s1:rel:/s2"}}));
  EXPECT_EQ(p->user, fs::path("/c/autostart/velmarquin-reach.desktop"));
  // Three folders are listed and two are kept: "rel" is not an absolute path and is dropped.
  EXPECT_EQ(p->system.size(), 2u);
  // With neither HOME nor XDG_CONFIG_HOME there is no place for the user's entry, so there is no
  // result at all.
  EXPECT_FALSE(autostart_places(env({})));
}

}  // namespace
