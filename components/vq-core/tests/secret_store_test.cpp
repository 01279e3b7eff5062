/*
 * Tests the protection of small secrets with a key kept in a file: protecting makes the key if
 * there is none, unprotecting needs the same key and the same label. Around that round trip the
 * tests change the blob, the label, the key file's mode and its file type, and expect an error
 * each time. The rest is about making the key: temporary files left by processes that died, and
 * several threads making the first key at once. Real child processes and threads are used, so
 * process ids and timing are genuine.
 */
#include "vq-core/secret_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace vq::core {
namespace {

using testing::NotAStateFile;
using testing::read_all;
using testing::TempDir;
using testing::write_plain;

// The bytes are all different and ascending, so a stretch of them found in a blob could hardly be
// there by chance.
const std::vector<std::uint8_t> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The pid of a child that has exited and been reaped; -1 when fork fails.
pid_t dead_pid() {
  const pid_t child = ::fork();
  // _exit leaves without running exit handlers or flushing output buffers copied from the parent,
  // which would otherwise print the test's pending output twice.
  if (child == 0) ::_exit(0);
  // Until it is reaped, an exited child still holds its pid and would look alive to a check by
  // signal.
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child;
}

// Starts each test with a key path in a folder that does not exist yet. The members depend on each
// other in this order: the path is built from the directory, the protector from the path.
class SecretStore : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path key = dir / "keys/secret.key";
  DataProtector protector{key, "label-of-the-app"};
};

TEST_F(SecretStore, RoundTripsAndCreatesAnOwnerOnlyKey) {
  auto blob = protector.protect_data(kSecret);
  ASSERT_TRUE(blob.ok());
  // For this secret of 32 bytes that makes 60, a fixed overhead of 28.
  EXPECT_EQ(blob->size(), 12 + kSecret.size() + 16);
  // Looks for eight bytes from the middle of the secret, 5 to 12, anywhere in the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kSecret.begin() + 4, kSecret.begin() + 12),
            blob->end())
      << "the secret shows in the clear";
  auto back = protector.unprotect_data(*blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kSecret);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Every blob has its own nonce.
  EXPECT_NE(*protector.protect_data(kSecret), *blob);
}

TEST_F(SecretStore, RefusesChangedBlobsOtherLabelsAndOtherKeys) {
  const auto blob = *protector.protect_data(kSecret);
  // The blob has 60 bytes, so these are positions 0, 11, 12, 43 and 59: both ends of the leading
  // 12 bytes, both ends of the 32 in the middle, and the very last byte. One flipped bit in any of
  // them must be noticed.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() - 17,
                        blob.size() - 1}) {
    auto changed = blob;
    changed[i] ^= 0x01;
    auto r = protector.unprotect_data(changed);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::bad_message));
  }
  auto cut = blob;
  // One byte less than the 28 of overhead, so too short even for an empty secret.
  cut.resize(27);
  EXPECT_FALSE(protector.unprotect_data(cut).ok());

  DataProtector other_label{key, "label-of-the-service"};
  EXPECT_FALSE(other_label.unprotect_data(blob).ok());

  DataProtector other_key{dir / "other.key", "label-of-the-app"};
  // This call makes the second key. Without it the next line would fail because the key file is
  // missing, and would not show that a different key is refused.
  ASSERT_TRUE(other_key.protect_data(kSecret).ok());
  EXPECT_FALSE(other_key.unprotect_data(blob).ok());
}

TEST_F(SecretStore, RefusesAKeyFileOthersCanReadAndNeverMakesOneToUnprotect) {
  const auto blob = *protector.protect_data(kSecret);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  auto r = protector.unprotect_data(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::permission_denied));
  // Protecting refuses as well and does not replace the key, which would make the existing blobs
  // unreadable.
  EXPECT_FALSE(protector.protect_data(kSecret).ok());

  DataProtector missing{dir / "none.key", "label-of-the-app"};
  EXPECT_FALSE(missing.unprotect_data(blob).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.key"));
}

TEST_F(SecretStore, RefusesAKeyFileThatIsNotARegularFileAndLeavesItAlone) {
  const auto blob = *protector.protect_data(kSecret);
  // Moves the genuine key aside, so that its path is free for the objects planted there in turn.
  std::filesystem::rename(key, dir / "keys/real.key");
  for (auto what : testing::kNotStateFiles) {
    testing::plant(what, key, dir / "keys/real.key");
    // A symbolic link gives ELOOP, the error that opening with O_NOFOLLOW reports, and an
    // oversized file is treated as bad content; the other kinds are refused as a matter of
    // permission.
    const auto expected = what == NotAStateFile::symlink     ? std::errc::too_many_symbolic_link_levels
                          : what == NotAStateFile::oversized ? std::errc::bad_message
                                                             : std::errc::permission_denied;
    auto r = protector.unprotect_data(blob);
    ASSERT_FALSE(r.ok()) << testing::name_of(what);
    EXPECT_EQ(r.error(), std::make_error_code(expected)) << testing::name_of(what);
    EXPECT_FALSE(protector.protect_data(kSecret).ok()) << testing::name_of(what);
    // symlink_status looks at the planted object itself, so a link counts as present whatever its
    // target is.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(key))) << testing::name_of(what);
  }
}

TEST_F(SecretStore, RemovesTemporaryKeysOfDeadProcessesOnly) {
  // A process killed while making the key leaves "secret.key.tmp-<pid>".
  const pid_t dead = dead_pid(), dead_too = dead_pid();
  ASSERT_GT(dead, 0);
  ASSERT_GT(dead_too, 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // This child keeps a pid in use for the whole test, so that a temporary file bearing it belongs
  // to a living process.
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    // Lives until the test closes its end of the pipe.
    ::close(hold[1]);
    char c;
    // The read blocks until the last write end is closed and then returns 0. That is why the child
    // closes its own copy first: holding it, the child would wait for itself for ever.
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);

  const auto folder = dir / "keys";
  std::filesystem::create_directories(folder);
  const std::string d = std::to_string(dead);
  const auto stale = folder / ("secret.key.tmp-" + d);
  // Near misses that have to stay: the pid of a living process, a pid followed by a letter, a pid
  // with a leading zero that no process would write, another key's name, and the right name in the
  // wrong folder.
  const std::vector<std::filesystem::path> kept = {
      folder / ("secret.key.tmp-" + std::to_string(live)),
      folder / ("secret.key.tmp-" + d + "x"),
      folder / ("secret.key.tmp-0" + d),
      folder / ("other.key.tmp-" + d),
      dir / ("secret.key.tmp-" + d),  // not the key's folder
  };
  write_plain(dir / "outside", "not a key");
  // The first round makes the key, the second uses the one in place.
  for (const char* round : {"making the key", "key in place"}) {
    // Written again in each round, because the round before is expected to have removed it.
    write_plain(stale, "dead");
    for (const auto& p : kept) write_plain(p, "kept");
    const auto link = folder / ("secret.key.tmp-" + std::to_string(dead_too));
    // Creating a link fails if the name exists, so one left from the first round has to go.
    // Removing a name that is not there is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(dir / "outside", link);

    ASSERT_TRUE(protector.protect_data(kSecret).ok()) << round;
    EXPECT_FALSE(std::filesystem::exists(stale)) << round;
    for (const auto& p : kept) EXPECT_EQ(read_all(p), "kept") << round << ": " << p;
    // The link bears a dead process's pid but points to a file outside, whose content must survive
    // the cleanup.
    EXPECT_EQ(read_all(dir / "outside"), "not a key") << round;
  }
  ::close(hold[1]);
  // The pipe has to be closed before this wait, or the child would never end and the wait would
  // not return.
  EXPECT_EQ(::waitpid(live, nullptr, 0), live);
}

// Threads of one process that make the first key at the same moment end up with one
// whole key that opens every blob any of them made.
TEST_F(SecretStore, ThreadsMakingTheFirstKeyTogetherShareOneWholeKey) {
  // Each round uses a new folder, so the race for the first key is run afresh forty times.
  for (int round = 0; round < 40; ++round) {
    const auto path = dir / ("round-" + std::to_string(round)) / "secret.key";
    // One slot for each thread, sized before the threads start: no lock is needed, and the
    // references they hold stay valid because the vector does not grow.
    std::vector<std::optional<SecretBytes>> blobs(8);
    std::vector<std::thread> threads;
    for (auto& blob : blobs) {
      threads.emplace_back([&path, &blob] {
        // Each thread has its own protector, so the threads meet only at the key file and nothing
        // in a shared object can put them in order.
        auto made = DataProtector(path, "label-of-the-app").protect_data(kSecret);
        if (made.ok()) blob = std::move(*made);
      });
    }
    for (auto& t : threads) t.join();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 32) << "round " << round;
    const DataProtector reader(path, "label-of-the-app");
    for (const auto& blob : blobs) {
      // An empty slot means that protecting failed in that thread; losing the race for the key is
      // no excuse for an error.
      ASSERT_TRUE(blob.has_value()) << "round " << round;
      auto back = reader.unprotect_data(*blob);
      ASSERT_TRUE(back.ok()) << "round " << round;
      EXPECT_EQ(*back, kSecret);
    }
  }
}

TEST(SecretStorePath, FollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  // The variable must be set before this call, and its folder need not exist for the path to be
  // put together.
  EXPECT_EQ(user_secret_key_path(), "/tmp/xdg-data/velmarquin/secret.key");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vq::core
