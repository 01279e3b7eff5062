#include "vq-core/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "state_file_faults.hpp"
#include "temp_dir.hpp"

namespace vq::core {
namespace {

using detail::AtomicWriteStep;
using testing::read_all;
using testing::TempDir;
using testing::write_plain;

TEST(TemporaryPath, ReplacesTheExtensionOrAddsOne) {
  struct Case {
    const char* target;
    const char* temp;
  };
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, FailureAtEveryStepBeforeTheRenameKeepsTheOldFile) {
  const auto target = dir / "device";
  write_plain(target, "old content");
  for (auto step : {AtomicWriteStep::opened, AtomicWriteStep::wrote, AtomicWriteStep::synced,
                    AtomicWriteStep::closed}) {
    detail::set_atomic_write_probe([step](AtomicWriteStep at) {
      return at == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
    auto r = write_file_atomic(target, std::string_view("new content that never lands"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(read_all(target), "old content");
  }
  // A temporary file left behind is overwritten by the next write.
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
      if (at == AtomicWriteStep::closed) ::_exit(42);
      return std::error_code{};
    });
    (void)write_file_atomic(target, std::string_view("{\"new\":true}"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_all(target), "{\"old\":true}");
  EXPECT_EQ(read_all(dir / "reach.new"), "{\"new\":true}");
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

}  // namespace
}  // namespace vq::core
