/*
 * Runs the receive folder against a real temporary directory: a part file is created under a
 * hidden name, filled by writes, then published under its final name or removed. A fault probe,
 * called at named steps, lets the tests make a step fail or slip in another program's file at that
 * moment. Most tests end by comparing the folder's entire contents, so a leftover part file or an
 * overwritten neighbour shows up as well as a wrong result. The last tests cover numbered names
 * and how the download folder is found from the home directory and the user's configuration.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "receive_folder_faults.hpp"
#include "temp_dir.hpp"
#include "vq-core/receive_folder.hpp"

namespace {

namespace fs = std::filesystem;
using vq::core::LocalReceiveFolder;
using vq::core::PartFile;
using vq::core::detail::ReceiveStep;
using vq::core::testing::TempDir;
using vq::core::testing::read_all;
using vq::core::testing::write_plain;

// The span points into the text without copying it, so the text must outlive the call that uses
// the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives each test its own temporary directory and a store whose folder does not exist yet, with
// helpers to receive a file, look at what is on disk and inject failures.
class ReceiveFolderTest : public ::testing::Test {
 protected:
  // The probe is set through a free function and is not tied to a store, so it would stay in place
  // for the next test. Clearing it here also covers a test that an ASSERT ended early, and probes
  // that capture the test's local variables.
  ~ReceiveFolderTest() override { vq::core::detail::set_receive_fault_probe(nullptr); }

  // The entries of the folder: name -> content (directories and links as markers).
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    // The store makes the folder only when it is first needed, and iterating a missing directory
    // would throw.
    if (!fs::exists(folder_)) return out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      const auto name = e.path().filename().string();
      // Links are tested first because is_directory follows them: a link to a directory would be
      // listed as a directory, and a dangling one would reach read_all.
      if (e.is_symlink()) out[name] = "<link>";
      else if (e.is_directory()) out[name] = "<dir>";
      else out[name] = read_all(e.path());
    }
    return out;
  }
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : listing())
      if (name.ends_with(".vqpart")) out.push_back(name);
    return out;
  }
  // Receives a whole file and publishes it.
  vq::Result<std::string, std::string> receive(const std::string& name, std::string_view content) {
    auto part = store_.create_part_file(name, content.size());
    if (!part.ok()) return vq::err(part.error().describe());
    // Returning early drops the handle, which removes the unfinished file, so a failed receive
    // needs no cleanup of its own.
    if (auto w = (*part)->write(bytes_of(content)); !w.ok()) return vq::err(w.error());
    return (*part)->publish();
  }
  // Makes one step fail with the given errno, while 0 lets the other steps run for real. Both
  // values are captured by copy because the probe is called after this function has returned.
  void fail_step(ReceiveStep step, int error) {
    vq::core::detail::set_receive_fault_probe([step, error](ReceiveStep s) { return s == step ? error : 0; });
  }

  // The order of these members matters: the folder path is built from the temporary directory and
  // the store from that path. In reverse, the directory is the last of them to be destroyed.
  TempDir temp_;
  fs::path folder_ = temp_.path() / "Downloads" / "Velmarquin";
  LocalReceiveFolder store_{folder_};
};

TEST_F(ReceiveFolderTest, WritesAPreallocatedPartFileThenTheFinishedFile) {
  EXPECT_FALSE(fs::exists(folder_)) << "the folder is made on the first acceptance, not before";
  auto part = store_.create_part_file("report.pdf", 11);
  ASSERT_TRUE(part.ok()) << part.error().describe();
  const auto parts = part_files();
  ASSERT_EQ(parts.size(), 1u);
  const std::string& name = parts[0];
  // The name is a dot, 16 lowercase hex digits and the 7 characters of ".vqpart": 1 + 16 + 7 = 24.
  EXPECT_TRUE(name.size() == 24 && name.front() == '.' && name.ends_with(".vqpart") &&
              name.substr(1, 16).find_first_not_of("0123456789abcdef") == std::string::npos)
      << name;
  struct stat st{};
  ASSERT_EQ(::stat((folder_ / parts[0]).c_str(), &st), 0);
  // Nothing has been written yet, so a size of 11 can come only from the reservation.
  EXPECT_EQ(st.st_size, 11) << "preallocated to the offered size";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE((*part)->write(bytes_of("hello ")).ok());
  ASSERT_TRUE((*part)->write(bytes_of("world")).ok());
  auto saved = (*part)->publish();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "report.pdf");
  // Comparing the whole listing also shows that the part file's hidden name is gone.
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"report.pdf", "hello world"}}));
  ASSERT_EQ(::stat((folder_ / "report.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "never executable";

  char mark[64] = {};
  const auto n = ::getxattr((folder_ / "report.pdf").c_str(), std::string(vq::core::kOriginAttribute).c_str(), mark,
                            sizeof mark);
  // User extended attributes depend on the file system under the temporary directory, so their
  // absence there skips the test instead of failing it.
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) GTEST_SKIP() << "no user extended attributes here";
  // Any other failure leaves n at -1, which as a size would be enormous. Taking length 0 instead
  // yields an empty string, and the comparison reports the missing mark.
  EXPECT_EQ(std::string(mark, n > 0 ? static_cast<std::size_t>(n) : 0), vq::core::kOriginValue);

  EXPECT_FALSE((*part)->write(bytes_of("x")).ok()) << "a published part file is closed";
  EXPECT_FALSE((*part)->publish().ok());
}

TEST_F(ReceiveFolderTest, TakenNamesGetNumberedVariantsAndNothingIsOverwritten) {
  // Each round writes different content, so the listing below shows which file got which name and
  // that the first one was not replaced.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive("report.pdf", "r" + std::to_string(i)).ok());
  ASSERT_EQ(*receive(".bashrc", "a"), ".bashrc");
  ASSERT_EQ(*receive(".bashrc", "b"), ".bashrc (1)") << "a leading dot is no extension";
  ASSERT_EQ(*receive("notes", "c"), "notes");
  ASSERT_EQ(*receive("notes", "d"), "notes (1)");
  // What is already there, whatever it is, stays as it was.
  fs::create_directory(folder_ / "dir");
  // A check that follows links would call this name free, since its target does not exist. The
  // link itself has to count as taken.
  ASSERT_EQ(::symlink("/nonexistent/target", (folder_ / "dangling").c_str()), 0);
  // The target does not exist either, so a write through this link would create it outside the
  // folder, where the check below would find it.
  ASSERT_EQ(::symlink((temp_.path() / "outside").c_str(), (folder_ / "pointing-out").c_str()), 0);
  ASSERT_EQ(*receive("dir", "e"), "dir (1)");
  ASSERT_EQ(*receive("dangling", "f"), "dangling (1)");
  ASSERT_EQ(*receive("pointing-out", "g"), "pointing-out (1)");
  EXPECT_FALSE(fs::exists(temp_.path() / "outside")) << "nothing written through a link";
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"report.pdf", "r0"},
                                                           {"report (1).pdf", "r1"},
                                                           {"report (2).pdf", "r2"},
                                                           {".bashrc", "a"},
                                                           {".bashrc (1)", "b"},
                                                           {"notes", "c"},
                                                           {"notes (1)", "d"},
                                                           {"dir", "<dir>"},
                                                           {"dir (1)", "e"},
                                                           {"dangling", "<link>"},
                                                           {"dangling (1)", "f"},
                                                           {"pointing-out", "<link>"},
                                                           {"pointing-out (1)", "g"}}));
}

TEST_F(ReceiveFolderTest, ANameTakenBetweenTheLookAndTheLinkCostsAnAttempt) {
  ASSERT_TRUE(fs::create_directories(folder_));
  int links = 0;
  // The probe returns 0, so the real link call runs and collides with a file that appeared after
  // the name was found free. The counter limits this to the first attempt; the next one, for "race
  // (1).txt", is left alone.
  vq::core::detail::set_receive_fault_probe([&](ReceiveStep s) {
    // Another program saves the same name just before our first link.
    if (s == ReceiveStep::link && links++ == 0) write_plain(folder_ / "race.txt", "theirs");
    return 0;
  });
  EXPECT_EQ(*receive("race.txt", "ours"), "race (1).txt");
  EXPECT_EQ(read_all(folder_ / "race.txt"), "theirs");
  EXPECT_EQ(read_all(folder_ / "race (1).txt"), "ours");
  EXPECT_TRUE(part_files().empty());
}

TEST_F(ReceiveFolderTest, WithoutAFreeNamePublishingFailsAndLeavesNothing) {
  ASSERT_TRUE(fs::create_directories(folder_));
  write_plain(folder_ / "x", "0");
  // Takes the numbers from 1 to 999, which with the bare name makes 1000 entries and exhausts the
  // variants that publishing tries.
  for (unsigned n = 1; n <= 999; ++n) write_plain(folder_ / ("x (" + std::to_string(n) + ")"), "0");
  auto saved = receive("x", "new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "no free name");
  // The content had been written in full by the time the name search failed, so this shows that a
  // failed publish removes the part file too.
  EXPECT_TRUE(part_files().empty());
  EXPECT_EQ(listing().size(), 1000u);
  EXPECT_EQ(read_all(folder_ / "x"), "0");
}

TEST_F(ReceiveFolderTest, DiscardedAndDroppedPartFilesAreRemoved) {
  {
    auto part = store_.create_part_file("a.txt", 4);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE((*part)->write(bytes_of("ab")).ok());
    (*part)->discard();
    EXPECT_FALSE((*part)->write(bytes_of("cd")).ok());
    EXPECT_FALSE((*part)->publish().ok()) << "a discarded part file cannot be published";
  }
  {
    auto part = store_.create_part_file("b.txt", 4);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE((*part)->write(bytes_of("ab")).ok());
    // Shows that the file is there while the handle lives, so that the empty listing after the
    // block proves removal and not that nothing was ever made.
    EXPECT_EQ(part_files().size(), 1u);
  }  // dropped unfinished
  EXPECT_TRUE(listing().empty());
}

// Failures at each step: nothing is left under any name, and only a reserved size that does not
// fit is "no space".
TEST_F(ReceiveFolderTest, FailuresLeaveNothingBehind) {
  // at_create tells whether the fault already shows when the part file is created or only while it
  // is written and published; no_space is the expected answer of the error's no_space().
  struct Case {
    const char* what;
    ReceiveStep step;
    int error;
    bool at_create;
    bool no_space;
  };
  const Case cases[] = {
      {"no randomness", ReceiveStep::random, EIO, true, false},
      {"disk full", ReceiveStep::preallocate, ENOSPC, true, true},
      {"quota", ReceiveStep::preallocate, EDQUOT, true, true},
      {"other reservation error", ReceiveStep::preallocate, EIO, true, false},
      {"write error", ReceiveStep::write, EIO, false, false},
      {"flush error", ReceiveStep::flush, EIO, false, false},
  };
  for (const auto& c : cases) {
    fail_step(c.step, c.error);
    auto part = store_.create_part_file("f.txt", 3);
    if (c.at_create) {
      ASSERT_FALSE(part.ok()) << c.what;
      // A full disk and an exceeded quota both count as lack of space, while EIO from the same
      // reservation step does not, so the errno decides and not the step.
      EXPECT_EQ(part.error().no_space(), c.no_space) << c.what;
    } else {
      ASSERT_TRUE(part.ok()) << c.what;
      const bool wrote = (*part)->write(bytes_of("abc")).ok();
      // A flush error stays hidden while writing and comes out only in publish. After a write
      // error publish must refuse as well, or an incomplete file would get the final name.
      EXPECT_EQ(wrote, c.step != ReceiveStep::write) << c.what;
      EXPECT_FALSE((*part)->publish().ok()) << c.what;
    }
    vq::core::detail::set_receive_fault_probe(nullptr);
    // The handle is still in scope here, so in the cases that got as far as writing, the file was
    // removed by the failure itself and not by the destructor.
    EXPECT_TRUE(listing().empty()) << c.what;
  }
  const vq::core::PartFileError no_random{vq::core::PartFileError::Kind::io, 0, "no randomness"};
  EXPECT_EQ(no_random.describe(), "no randomness");
  using Kind = vq::core::PartFileError::Kind;
  EXPECT_EQ((vq::core::PartFileError{Kind::no_console_user, 0, {}}).describe(), "no console user");
  EXPECT_TRUE((vq::core::PartFileError{Kind::no_console_user, 0, {}}).no_console_user());
  EXPECT_FALSE((vq::core::PartFileError{Kind::no_console_user, 0, {}}).no_space());
  // rfind with position 0 tests for a prefix. Only that much is compared because the text after it
  // describes the errno and may differ between systems.
  EXPECT_EQ((vq::core::PartFileError{Kind::no_space, ENOSPC, {}}).describe().rfind("no space: ", 0), 0u);
}

// Volumes without hard links: the part file is moved, never over anything.
TEST_F(ReceiveFolderTest, WithoutHardLinksThePartFileIsMoved) {
  ASSERT_TRUE(fs::create_directories(folder_));
  write_plain(folder_ / "taken.txt", "theirs");
  // Linux reports EPERM from link on file systems that have no hard links, so this takes the path
  // such a volume would.
  fail_step(ReceiveStep::link, EPERM);
  EXPECT_EQ(*receive("moved.txt", "one"), "moved.txt");
  EXPECT_EQ(*receive("taken.txt", "two"), "taken (1).txt");
  // Nor a rename that refuses to replace: the name is held first with an empty file of ours.
  vq::core::detail::set_receive_fault_probe([](ReceiveStep s) {
    // EINVAL is what Linux gives for a no-replace rename that the file system does not support.
    // With links refused too, only the last fallback is left.
    return s == ReceiveStep::link ? EPERM : s == ReceiveStep::rename_noreplace ? EINVAL : 0;
  });
  EXPECT_EQ(*receive("held.txt", "three"), "held.txt");
  // "taken.txt" is the other program's and "taken (1).txt" was made by the second receive above,
  // so the first free number is 2.
  EXPECT_EQ(*receive("taken.txt", "four"), "taken (2).txt");
  // Any other failure of the move is the result, and the part file goes.
  vq::core::detail::set_receive_fault_probe([](ReceiveStep s) {
    // EIO does not mean that the operation is unsupported, so it must not lead to the fallback
    // with the empty file.
    return s == ReceiveStep::link ? EPERM : s == ReceiveStep::rename_noreplace ? EIO : 0;
  });
  EXPECT_FALSE(receive("lost.txt", "five").ok());
  vq::core::detail::set_receive_fault_probe(nullptr);
  // "lost.txt" is missing from the expected entries: the failed move left neither a part file nor
  // an empty file holding the name.
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"taken.txt", "theirs"},
                                                           {"moved.txt", "one"},
                                                           {"taken (1).txt", "two"},
                                                           {"held.txt", "three"},
                                                           {"taken (2).txt", "four"}}));
}

TEST_F(ReceiveFolderTest, NamesThatAreNotOneFileNameAreRefused) {
  // create_part_file does not repair a name, it refuses it. Turning outside names into usable ones
  // is the job of clean_file_name, which has to come first.
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    auto part = store_.create_part_file(name, 1);
    EXPECT_FALSE(part.ok()) << name;
  }
  // The explicit length keeps the NUL inside the view. As a C string it would end after "a", which
  // is a valid name, and the case would test nothing.
  auto nul = store_.create_part_file(std::string_view("a\0b", 3), 1);
  EXPECT_FALSE(nul.ok());
  EXPECT_TRUE(listing().empty());
  // Seen from the receive folder, "../escape" would land here, in its parent.
  EXPECT_FALSE(fs::exists(temp_.path() / "Downloads" / "escape"));
}

TEST_F(ReceiveFolderTest, PartFilesADayOldAreRemovedByTheNextAcceptance) {
  ASSERT_TRUE(fs::create_directories(folder_));
  // Writes a file and then moves its times back by the given age. The times have to be set last,
  // since writing would make the file new again. A negative age puts them in the future.
  const auto plant = [&](const std::string& name, std::chrono::seconds age) {
    write_plain(folder_ / name, "old");
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0);
  };
  using std::chrono::hours;
  plant(".0000000000000001.vqpart", hours(23));
  // Five seconds past a full day puts this file just over the limit, while the one above, at 23
  // hours, stays under it.
  plant(".0000000000000002.vqpart", hours(24) + std::chrono::seconds(5));
  plant(".0000000000000003.vqpart", -hours(2));  // written in the future: kept
  plant("kept.vqpart", hours(48));                // no leading dot: not a part file
  plant(".vqpart", hours(48));                    // the shortest part-file name
  fs::create_directory(folder_ / ".dir.vqpart");
  // The sweep is part of creating a part file; nothing else has to be called for it.
  auto part = store_.create_part_file("new.txt", 1);
  ASSERT_TRUE(part.ok());
  // The new part file has a random name and is in this listing too, so the checks go name by name
  // instead of comparing the whole map.
  const auto names = listing();
  EXPECT_TRUE(names.count(".0000000000000001.vqpart"));
  EXPECT_FALSE(names.count(".0000000000000002.vqpart"));
  EXPECT_TRUE(names.count(".0000000000000003.vqpart"));
  EXPECT_TRUE(names.count("kept.vqpart"));
  EXPECT_FALSE(names.count(".vqpart"));
  EXPECT_TRUE(names.count(".dir.vqpart")) << "only files are part files";
}

TEST(TryNumberedName, BuildsTheNumberedVariantWhenFree) {
  TempDir dir;
  EXPECT_EQ(vq::core::try_numbered_name(dir.path(), "report", "pdf", 2), "report (2).pdf");
  // An empty extension adds no dot, so the number ends the name.
  EXPECT_EQ(vq::core::try_numbered_name(dir.path(), "notes", "", 1), "notes (1)");
  write_plain(dir / "notes (1)", "");
  // Each call tries just the number it is given, and an empty result tells the caller that this
  // name is taken and another number is needed.
  EXPECT_EQ(vq::core::try_numbered_name(dir.path(), "notes", "", 1), std::nullopt);
}

TEST(DownloadFolder, ReadsTheUserDirsFile) {
  const fs::path home = "/home/ada";
  // The home directory is passed in, so these cases do not touch the environment. A value counts
  // only when it is quoted, closed and either absolute or based on $HOME; otherwise the result is
  // empty and the caller has to choose a default.
  const std::tuple<const char*, const char*, std::optional<fs::path>> cases[] = {
      {"default", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"absolute", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/dl\"\n", fs::path("/data/dl")},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"", home / "My \"Files\""},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"the last line counts", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", fs::path("/b")},
      {"relative is refused", "XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"/a", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=/a", std::nullopt},
      {"none", "XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
  };
  for (const auto& [what, text, expected] : cases)
    EXPECT_EQ(vq::core::download_dir_from_user_dirs(text, home), expected) << what;
}

TEST(DownloadFolder, IsTheVelmarquinFolderInTheUsersDownloads) {
  TempDir dir;
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // an unset variable apart from an empty one, so that each can be restored as it was.
  const auto saved_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  const auto saved_config =
      std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  // The configuration directory does not exist yet, so this is the default below HOME.
  EXPECT_EQ(vq::core::get_receive_folder(), dir.path() / "Downloads" / "Velmarquin");
  fs::create_directories(dir.path() / "config");
  write_plain(dir.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Received\"\n");
  // The same call now gives another answer, so the configuration is read again and not remembered
  // from the first call.
  EXPECT_EQ(vq::core::get_receive_folder(), dir.path() / "Received" / "Velmarquin");
  EXPECT_FALSE(fs::exists(dir.path() / "Received")) << "nothing is created";
  // The environment belongs to the whole process, and later tests would otherwise see a home
  // directory that has been deleted.
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  else ::unsetenv("HOME");
  if (saved_config) ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
