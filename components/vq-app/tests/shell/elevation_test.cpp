#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vq-app/shell/elevation.hpp"

namespace {

using vq::app::shell::is_elevated;
using vq::app::shell::is_process_elevated;
using vq::app::shell::ProcessIds;

TEST(Elevation, IsAnEffectiveIdOtherThanTheRealOne) {
  const struct {
    ProcessIds ids;  // real uid, effective uid, real gid, effective gid
    bool elevated;
  } cases[] = {
      {{1000, 1000, 1000, 1000}, false},
      {{0, 0, 0, 0}, false},  // root is not elevated by itself
      {{1000, 0, 1000, 1000}, true},
      {{1000, 1000, 1000, 0}, true},
      {{0, 1000, 0, 0}, true},
      {{1000, 0, 1000, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_elevated(c.ids), c.elevated)
        << c.ids.real_uid << "/" << c.ids.effective_uid << " " << c.ids.real_gid << "/" << c.ids.effective_gid;
  }
}

// Runs is_process_elevated() in a child that first changes its ids as `change` does;
// the child's exit status carries the answer (0 not elevated, 1 elevated, 2 not changed).
int elevated_in_child(int (*change)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (change() != 0) ::_exit(2);
    ::_exit(is_process_elevated() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Elevation, ThisProcessAsStartedIsNotElevated) {
  // The test runs as whoever started it (root in CI), never set-id.
  EXPECT_FALSE(is_process_elevated());
}

TEST(Elevation, ASetIdProcessIsElevated) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
  // As a set-user-id root program started by "nobody": real 65534, effective 0.
  EXPECT_EQ(elevated_in_child([] { return ::setresuid(65534, 0, 0); }), 1);
  // As a set-group-id program.
  EXPECT_EQ(elevated_in_child([] { return ::setresgid(65534, 0, 0); }), 1);
  // Dropped for good: no longer elevated.
  EXPECT_EQ(elevated_in_child([] { return ::setresgid(65534, 65534, 65534) | ::setresuid(65534, 65534, 65534); }),
            0);
}

}  // namespace
