/*
 * Exercises the writing and reading of small state files against a real folder. Writes are checked
 * for landing whole or not at all: a probe fails or kills the process at a chosen step, and racing
 * writers in threads and processes run against a reader that must see one writer's full text.
 * Reads are checked for their size cap and for refusing folders, fifos, symlinks and oversized
 * files. Each test works in its own temporary folder, and a probe has to be reset before later
 * writes can be expected to succeed.
 */
#include "vq-core/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "state_file_faults.hpp"
#include "temp_dir.hpp"

namespace vq::core {
namespace {

using detail::AtomicWriteStep;
using testing::NotAStateFile;
using testing::read_all;
using testing::TempDir;
using testing::write_plain;

// Uses lstat, so a symlink reports its own mode and not that of the file it points to. A path that
// cannot be examined gives 0, which callers must tell apart from a real mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TemporaryPath, ReplacesTheExtensionOrAddsOne) {
  struct Case {
    const char* target;
    const char* temp;
  };
  // Only the last extension is replaced, so a.b.c becomes a.b.new. The leading dot of .profile
  // does not start an extension, and the bare dot of "x." counts as an empty one, giving x.new
  // rather than x..new.
  const Case cases[] = {
      {"/d/reach.json", "/d/reach.new"},   {"/d/device", "/d/device.new"},
      {"/d/ceiling", "/d/ceiling.new"},    {"/d/a.b.c", "/d/a.b.new"},
      {"/d/.profile", "/d/.profile.new"},  {"/d/x.", "/d/x.new"},
      {"relative.txt", "relative.new"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path_for(c.target), c.temp) << c.target;
}

class AtomicWrite : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so a failing probe cannot leak into the next
  // test's writes.
  void TearDown() override { detail::set_atomic_write_probe({}); }
  TempDir dir;
};

TEST_F(AtomicWrite, CreatesAndReplacesTheTargetOwnerOnly) {
  const auto target = dir / "reach.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first")).ok());
  EXPECT_EQ(read_all(target), "first");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("second, longer")).ok());
  EXPECT_EQ(read_all(target), "second, longer");
  EXPECT_FALSE(std::filesystem::exists(dir / "reach.new"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The second write replaced an existing file, so this covers the mode after a replacement as
  // well as after a creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, FailureAtEveryStepBeforeTheRenameKeepsTheOldFile) {
  const auto target = dir / "device";
  write_plain(target, "old content");
  for (auto step : {AtomicWriteStep::opened, AtomicWriteStep::wrote, AtomicWriteStep::synced,
                    AtomicWriteStep::closed}) {
    // The probe returns an error at the one chosen step and an empty code, meaning carry on, at
    // the others. The step is captured by value because the probe is stored beyond this statement.
    detail::set_atomic_write_probe([step](AtomicWriteStep at) {
      return at == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
    auto r = write_file_atomic(target, std::string_view("new content that never lands"));
    ASSERT_FALSE(r.ok());
    // The injected error has to come back unchanged, which also proves that the write stopped at
    // the probe and not for some other reason.
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(read_all(target), "old content");
  }
  // A temporary file left behind is replaced by the next write.
  detail::set_atomic_write_probe({});
  ASSERT_TRUE(write_file_atomic(target, std::string_view("next")).ok());
  EXPECT_EQ(read_all(target), "next");
}

TEST_F(AtomicWrite, ACrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  const auto target = dir / "reach.json";
  write_plain(target, "{\"old\":true}");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies right after the temporary file is complete and closed.
    detail::set_atomic_write_probe([](AtomicWriteStep at) {
      // _exit ends the child at once without running destructors, so neither the write's own
      // cleanup nor the fixture's removal of the folder can hide what a crash leaves behind.
      if (at == AtomicWriteStep::closed) ::_exit(42);
      return std::error_code{};
    });
    (void)write_file_atomic(target, std::string_view("{\"new\":true}"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 42 shows that the child died in the probe. A write that got past that step would have
  // exited with 0.
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_all(target), "{\"old\":true}");
  // The complete text under the temporary name shows that only the rename was still to come.
  EXPECT_EQ(read_all(dir / "reach.new"), "{\"new\":true}");
}

TEST_F(AtomicWrite, AStaleTemporaryFileIsReplacedNeverReused) {
  // Whatever sits at the temporary name, the write makes its own file there:
  // the result is owner-only and no other file is written through that name.
  const auto target = dir / "device";
  const auto temp = dir / "device.new";
  const auto other = dir / "other";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"open to all", [&] { write_plain(temp, "stale"); ::chmod(temp.c_str(), 0666); }},
      {"hard link", [&] { std::filesystem::create_hard_link(other, temp); }},
      {"symlink", [&] { std::filesystem::create_symlink(other, temp); }},
  };
  for (const auto& c : cases) {
    // The other file is restored for each case, so damage done through one planted link cannot
    // carry over into the next. Its mode is set explicitly because the umask would otherwise
    // decide it.
    write_plain(other, "someone else's");
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    c.plant();
    ASSERT_TRUE(write_file_atomic(target, std::string_view("fresh")).ok()) << c.name;
    EXPECT_EQ(read_all(target), "fresh") << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    EXPECT_EQ(read_all(other), "someone else's") << c.name;
    // A write through the hard link or symlink could leave the text alone and still change the
    // mode to 0600, so both are compared.
    EXPECT_EQ(mode_of(other), 0644u) << c.name;
    // symlink_status looks at the name itself. A plain exists would follow a leftover link and
    // miss one whose target is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp))) << c.name;
  }
}

// Two writers replace one file with their own content over and over while a
// reader reads it; the writers run in threads or in processes.
class AtomicWriteRace : public ::testing::Test {
 protected:
  static constexpr int kRounds = 150;
  TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  const std::filesystem::path target = dir / "reach.json";
  // The two texts differ in both letter and length, so a mixture, a cut-off text or a short one
  // with a longer one's tail equals neither.
  const std::string a = std::string(3000, 'a');
  const std::string b = std::string(7000, 'b');

  // One writer's rounds; the number of writes that failed.
  int write_rounds(const std::string& text) const {
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) failed += write_file_atomic(target, text).ok() ? 0 : 1;
    return failed;
  }

  // Reads until `finished` says so, then checks that every read gave one
  // writer's whole content and the file was never open to others.
  void read_until(const std::function<bool()>& finished) const {
    int reads = 0, wrong = 0, widened = 0;
    std::string first_wrong;
    // The finish is asked before the read, so one more read happens after the writers are done and
    // the final content is checked too.
    for (bool last = false; !last;) {
      last = finished();
      const auto text = read_all(target);
      // An empty result, as from a missing or half-made file, counts as wrong too. The counter
      // rises only on a mismatch, and only the first bad text is kept for the message.
      if (text != a && text != b && wrong++ == 0) first_wrong = text;
      // Mode 0 means that lstat failed, which says nothing about the permissions and is left out
      // here.
      if (const auto mode = mode_of(target); mode != 0 && mode != 0600) ++widened;
      ++reads;
    }
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads; the first had " << first_wrong.size() << " bytes";
    EXPECT_EQ(widened, 0) << "of " << reads << " reads";
    EXPECT_FALSE(std::filesystem::exists(dir / "reach.new"));
  }
};

TEST_F(AtomicWriteRace, WriterThreads) {
  // The target must exist before the reader starts, or its first read would come back empty and
  // count as wrong.
  ASSERT_TRUE(write_file_atomic(target, a).ok());
  std::atomic<int> failed{0}, running{2};
  auto writer = [&](const std::string& text) {
    // Failures are added before the running count drops, so the total is complete once the reader
    // sees 0.
    failed += write_rounds(text);
    --running;
  };
  std::thread first(writer, std::cref(a)), second(writer, std::cref(b));
  read_until([&] { return running == 0; });
  first.join();
  second.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(AtomicWriteRace, WriterProcesses) {
  ASSERT_TRUE(write_file_atomic(target, a).ok());
  std::vector<pid_t> writers;
  for (const auto* text : {&a, &b}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave here, or it would go on with the loop and the fixture's cleanup. An
    // exit status carries only eight bits, so the count is capped: 256 failures would otherwise
    // read as 0.
    if (child == 0) ::_exit(std::min(write_rounds(*text), 100));
    writers.push_back(child);
  }
  std::vector<int> failed;
  read_until([&] {
    for (auto& pid : writers) {
      int status = 0;
      // WNOHANG keeps the reader reading while the writers still run. A reaped child's entry
      // becomes 0 and is skipped from then on, since waitpid with 0 would mean any child of the
      // process group.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        // A writer killed by a signal is recorded as -1, so it cannot pass for one without
        // failures.
        failed.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        pid = 0;
      }
    }
    return failed.size() == writers.size();
  });
  EXPECT_EQ(failed, (std::vector<int>{0, 0}));
}

TEST_F(AtomicWrite, ReportsTheSystemErrorOfAMissingFolder) {
  auto r = write_file_atomic(dir / "missing" / "device", std::string_view("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(AtomicWrite, LeavingMarkerHoldsExactlyUninstall) {
  ASSERT_TRUE(write_leaving_marker(dir.path()).ok());
  EXPECT_EQ(read_all(dir / "leaving"), "uninstall");
}

TEST(ReadStateFile, ReadsRegularFilesWholeUpToTheCap) {
  TempDir dir;
  const auto path = dir / "reach.json";
  // The last text is exactly at the cap and must still be read; one byte more is refused below. An
  // empty file is a valid result, not an error.
  const std::string fits[] = {"", "{\"a\":1}\n", std::string(kStateFileMaxBytes, 'x')};
  for (const auto& text : fits) {
    write_plain(path, text);
    auto r = read_state_file(path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, text);
  }
  write_plain(path, std::string(kStateFileMaxBytes + 1, 'x'));
  auto r = read_state_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StateFileErrc::too_large);

  auto missing = read_state_file(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(ReadStateFile, RefusesWhatIsNotAStateFileWithoutWaitingOnIt) {
  TempDir dir;
  const auto path = dir / "reach.json";
  write_plain(dir / "real.json", "{}");
  for (auto what : testing::kNotStateFiles) {
    // The symlink leads to a readable file, so a reader that followed it would succeed and fail
    // this test. A blocking open of the fifo would hang, as nothing writes to it.
    testing::plant(what, path, dir / "real.json");
    const std::error_code expected =
        what == NotAStateFile::symlink     ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
        : what == NotAStateFile::oversized ? make_error_code(StateFileErrc::too_large)
                                           : make_error_code(StateFileErrc::not_regular_file);
    auto r = read_state_file(path);
    ASSERT_FALSE(r.ok()) << testing::name_of(what);
    EXPECT_EQ(r.error(), expected) << testing::name_of(what) << ": " << r.error().message();
  }
  EXPECT_EQ(make_error_code(StateFileErrc::not_regular_file).message(), "not a regular file");
}

}  // namespace
}  // namespace vq::core
