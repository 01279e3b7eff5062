// logind's lock hint against a stand-in for logind on a private bus: followed through its
// signals, unknown without a session, a bus or logind, read again when logind comes back; and
// beside the X screen saver of a virtual display, where either one locked is locked.
#include "vq-capture/logind_lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fake_logind.hpp"
#include "private_bus.hpp"
#include "xvfb.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogind;
using testing::PrivateBus;
using testing::SessionIdVariable;
using testing::SystemBusAddress;

constexpr const char* kSession = "c7";

// Asks `lock` until it answers `want`, waiting on the hint's bus between asks; gives up after 10 s.
LockState settle(SessionLock& lock, LogindLockHint* hint, LockState want) {
  LockState state = lock.lock_state();
  for (auto end = std::chrono::steady_clock::now() + 10s; state != want && std::chrono::steady_clock::now() < end;) {
    pollfd p{hint ? hint->fd() : -1, hint ? hint->events() : short{0}, 0};
    if (p.fd >= 0) (void)poll(&p, 1, 50);
    else std::this_thread::sleep_for(20ms);
    state = lock.lock_state();
  }
  return state;
}

// Asks `lock` for `span`, answering the last state; for states that must not change.
LockState after(SessionLock& lock, std::chrono::milliseconds span) {
  LockState state = lock.lock_state();
  for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    state = lock.lock_state();
  }
  return state;
}

class LogindLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    on_.set(bus_.address());
  }
  PrivateBus bus_;
  SystemBusAddress on_;
};

TEST_F(LogindLock, FollowsTheHintThroughItsSignals) {
  FakeLogind logind(bus_.address(), kSession, false);
  ASSERT_TRUE(logind.ready());
  LogindLockHint hint(kSession);
  EXPECT_EQ(settle(hint, &hint, LockState::Unlocked), LockState::Unlocked);
  EXPECT_GE(hint.fd(), 0);
  for (bool locked : {true, false, true, false}) {
    ASSERT_TRUE(logind.set(locked));
    const LockState want = locked ? LockState::Locked : LockState::Unlocked;
    EXPECT_EQ(settle(hint, &hint, want), want) << "after the hint became " << locked;
  }

  // A session logind does not know stays unknown.
  LogindLockHint stranger("c8");
  EXPECT_EQ(after(stranger, 500ms), LockState::Unknown);
}

TEST_F(LogindLock, UnknownWhileLogindIsAwayAndReadAgainWhenItIsBack) {
  std::optional<FakeLogind> logind;
  logind.emplace(bus_.address(), kSession, true);
  ASSERT_TRUE(logind->ready());
  LogindLockHint hint(kSession);
  EXPECT_EQ(settle(hint, &hint, LockState::Locked), LockState::Locked);

  logind->leave();
  EXPECT_EQ(settle(hint, &hint, LockState::Unknown), LockState::Unknown);

  // Back with the hint set before it rejoined: it is read, no signal needed.
  logind.emplace(bus_.address(), kSession, true);
  ASSERT_TRUE(logind->ready());
  EXPECT_EQ(settle(hint, &hint, LockState::Locked), LockState::Locked);
  ASSERT_TRUE(logind->set(false));
  EXPECT_EQ(settle(hint, &hint, LockState::Unlocked), LockState::Unlocked);

  // Started before logind: unknown, then read once logind takes its name.
  logind.reset();
  LogindLockHint early(kSession);
  EXPECT_EQ(after(early, 300ms), LockState::Unknown);
  logind.emplace(bus_.address(), kSession, true);
  ASSERT_TRUE(logind->ready());
  EXPECT_EQ(settle(early, &early, LockState::Locked), LockState::Locked);
}

TEST(LogindLockHint, UnknownWithoutASessionOrABus) {
  LogindLockHint no_session(std::nullopt);
  EXPECT_EQ(no_session.lock_state(), LockState::Unknown);
  EXPECT_EQ(no_session.fd(), -1);
  LogindLockHint empty_session("");
  EXPECT_EQ(empty_session.lock_state(), LockState::Unknown);

  SystemBusAddress nowhere("unix:path=/nonexistent/velmarquin-test/system_bus_socket");
  LogindLockHint no_bus(kSession);
  EXPECT_EQ(no_bus.lock_state(), LockState::Unknown);
  EXPECT_EQ(no_bus.fd(), -1);
  EXPECT_EQ(no_bus.lock_state(), LockState::Unknown);
}

TEST_F(LogindLock, ABusWithoutLogindIsUnknown) {
  LogindLockHint hint(kSession);
  EXPECT_EQ(after(hint, 500ms), LockState::Unknown);
  EXPECT_GE(hint.fd(), 0);
}

// A lost bus connection is noticed, the hint is unknown, and a new connection is made later.
TEST(LogindLockHint, ALostBusIsUnknownAndJoinedAgain) {
  std::optional<PrivateBus> bus;
  bus.emplace();
  if (bus->address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  const std::string address = bus->address();
  SystemBusAddress on(address);
  std::optional<FakeLogind> logind;
  logind.emplace(address, kSession, true);
  ASSERT_TRUE(logind->ready());
  LogindLockHint hint(kSession);
  EXPECT_EQ(settle(hint, &hint, LockState::Locked), LockState::Locked);

  logind.reset();
  bus.reset();
  EXPECT_EQ(settle(hint, &hint, LockState::Unknown), LockState::Unknown);

  bus.emplace();
  ASSERT_FALSE(bus->address().empty());
  on.set(bus->address());
  logind.emplace(bus->address(), kSession, true);
  ASSERT_TRUE(logind->ready());
  EXPECT_EQ(settle(hint, nullptr, LockState::Locked), LockState::Locked) << "joined the new bus within 10 s";
}

class Fixed final : public SessionLock {
 public:
  explicit Fixed(LockState state) : state_(state) {}
  LockState lock_state() override { return state_; }

 private:
  LockState state_;
};

TEST(LockedIfEither, EitherLockedIsLockedElseTheScreenDecides) {
  constexpr auto U = LockState::Unlocked, L = LockState::Locked, K = LockState::Unknown;
  struct Case {
    LockState screen, hint, want;
  } cases[] = {{U, U, U}, {U, L, L}, {U, K, U}, {L, U, L}, {L, L, L},
               {L, K, L}, {K, U, K}, {K, L, L}, {K, K, K}};
  for (const auto& c : cases) {
    auto lock = locked_if_either(std::make_unique<Fixed>(c.screen), std::make_unique<Fixed>(c.hint));
    EXPECT_EQ(lock->lock_state(), c.want) << int(c.screen) << " " << int(c.hint);
  }
}

// Beside a real screen saver that is off: the hint alone locks the session, and without a
// session or a bus the screen saver alone decides.
TEST_F(LogindLock, BesideTheScreenSaverOfAVirtualDisplay) {
  testing::Xvfb server(320, 240);
  if (server.name().empty()) GTEST_SKIP() << "no Xvfb";
  FakeLogind logind(bus_.address(), kSession, true);
  ASSERT_TRUE(logind.ready());

  auto lock = x11_session_lock(server.name(), kSession);
  EXPECT_EQ(settle(*lock, nullptr, LockState::Locked), LockState::Locked) << "saver off, hint locked";
  {
    // Without a session named, the process's own session is followed ($XDG_SESSION_ID here).
    SessionIdVariable variable;
    variable.clear();
    if (!own_logind_session()) {
      variable.set(kSession);
      auto own = x11_session_lock(server.name());
      EXPECT_EQ(settle(*own, nullptr, LockState::Locked), LockState::Locked);
    }
  }
  ASSERT_TRUE(logind.set(false));
  EXPECT_EQ(settle(*lock, nullptr, LockState::Unlocked), LockState::Unlocked);
  ASSERT_TRUE(logind.set(true));
  EXPECT_EQ(settle(*lock, nullptr, LockState::Locked), LockState::Locked);

  auto no_session = x11_session_lock(server.name(), std::nullopt);
  EXPECT_EQ(no_session->lock_state(), LockState::Unlocked);
  {
    SystemBusAddress nowhere("unix:path=/nonexistent/velmarquin-test/system_bus_socket");
    auto no_bus = x11_session_lock(server.name(), kSession);
    EXPECT_EQ(after(*no_bus, 300ms), LockState::Unlocked);
  }
  logind.leave();
  EXPECT_EQ(settle(*lock, nullptr, LockState::Unlocked), LockState::Unlocked) << "logind gone: the screen saver decides";
}

// The session comes from logind's view of this process, else from $XDG_SESSION_ID.
TEST(OwnLogindSession, FromTheEnvironmentOutsideALogindSession) {
  SessionIdVariable variable;
  variable.clear();
  if (const auto own = own_logind_session()) GTEST_SKIP() << "this process is in logind session " << *own;
  variable.set("42");
  EXPECT_EQ(own_logind_session(), "42");
  variable.set("");
  EXPECT_EQ(own_logind_session(), std::nullopt);
}

// logind's own files, hand-written on a tmpfs at /run/systemd in a private mount namespace (so
// root only), as the real sd-login reads them: a greeter or lock screen is locked whatever the
// hint, a person's own session is left to the hint; and a process started for a session from
// outside it finds seat0's active session when it is its user's.
int check_session_files() {
  int failed = 0;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++failed;
  };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
  ::mkdir("/run/systemd", 0755);
  if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) return 101;
  ::mkdir("/run/systemd/sessions", 0755);
  ::mkdir("/run/systemd/seats", 0755);
  auto session = [](const char* id, const char* session_class) {
    std::ofstream(std::string("/run/systemd/sessions/") + id)
        << "UID=" << ::getuid() << "\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=" << session_class << "\nSEAT=seat0\n";
  };
  auto front = [](const char* id, uid_t uid) {
    std::ofstream("/run/systemd/seats/seat0") << "IS_SEAT0=1\nACTIVE=" << id << "\nACTIVE_UID=" << uid << "\n";
  };
  session("c7", "greeter");
  session("c8", "user");
  session("c9", "lock-screen");
  // No system bus: the hint itself is unknown.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/systemd/no-bus", 1);
  expect(LogindLockHint("c7").lock_state() == LockState::Locked, "a greeter is locked");
  expect(LogindLockHint("c9").lock_state() == LockState::Locked, "a lock screen is locked");
  expect(LogindLockHint("c8").lock_state() == LockState::Unknown, "a person's session is left to the hint");
  expect(LogindLockHint("c5").lock_state() == LockState::Unknown, "a session logind does not know");
  ::unsetenv("XDG_SESSION_ID");
  char* own = nullptr;
  if (sd_pid_get_session(0, &own) >= 0) return std::free(own), failed;  // inside a real session
  front("c8", ::getuid());
  expect(own_logind_session() == "c8", "seat0's active session of this user");
  front("c8", ::getuid() + 1);
  expect(own_logind_session() == std::nullopt, "another user's session is not this process's");
  return failed;
}

TEST(LogindSessionFiles, AGreeterOrLockScreenIsLockedAndTheSeatsSessionIsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(check_session_files());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above (100 and 101: no private /run/systemd)";
}

}  // namespace
}  // namespace vq::media
