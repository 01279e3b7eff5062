// Received files written for the helper: the steps and their answers, the console user's
// folder walked without following links, files owned by that user, and a writer that never
// holds up the reader of the helper's messages.
#include "file_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "temp_folder.hpp"
#include "user_receive_folder.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace vq::service {
namespace {

namespace fs = std::filesystem;
namespace agent = vq::agent;
namespace agent_v1 = ::velmarquin::agent::v1;
using namespace std::chrono_literals;
using namespace file_result;
using testing::listing;
using testing::TempFolder;

// The size is only what the helper announces; the bytes come in later data steps and are checked
// against it at the finish.
FileWrite create(std::uint32_t id, std::string name, std::uint64_t size) {
  FileWrite w;
  w.id = id;
  w.step = agent_v1::FileCreate{std::move(name), size};
  return w;
}
// Makes one piece of n equal bytes; a test picks its own fill where it reads the content back.
FileWrite data(std::uint32_t id, std::size_t n, std::uint8_t fill = 'x') {
  FileWrite w;
  w.id = id;
  w.step = ::vq::proto::Bytes(n, fill);
  return w;
}
FileWrite finish(std::uint32_t id) {
  FileWrite w;
  w.id = id;
  w.step = agent_v1::FileFinish{};
  return w;
}
FileWrite abort_step(std::uint32_t id) {
  FileWrite w;
  w.id = id;
  w.step = agent_v1::FileAbort{};
  return w;
}

// Tests set or clear the session directly; cleared means nobody is at the console.
struct OneSession final : ConsoleSessions {
  std::optional<ConsoleSession> session;
  std::optional<ConsoleSession> active() override { return session; }
};

// The console user is whoever runs the test, with a home of its own under /tmp.
struct Rig {
  TempFolder home;
  std::shared_ptr<OneSession> sessions = std::make_shared<OneSession>();
  // The account that look_up hands out, so no entry in the system's user list is needed for the
  // uid.
  HelperUser user;
  // Read afresh each time the table asks, so a test can withdraw permission in the middle of a
  // file.
  bool allowed = true;
  std::vector<FileWritten> answers;
  // Declared last so that it is destroyed first: ending the table removes open part files, which
  // needs the home folder to be there still. The callbacks given to it also point into this Rig,
  // so a Rig must stay where it was built.
  std::unique_ptr<FileWriterTable> table;

  explicit Rig(uid_t uid = ::geteuid(), gid_t gid = ::getegid()) {
    user = HelperUser{"person", uid, gid, {gid}, home.path.string()};
    sessions->session = ConsoleSession{"c1", uid, "x11", 0, ":5"};
    // A uid other than the rig's own finds no account.
    auto look_up = [this](uid_t u) -> std::optional<HelperUser> {
      if (u != user.uid) return std::nullopt;
      return user;
    };
    table = std::make_unique<FileWriterTable>(
        FileWriterPorts{std::make_shared<ConsoleReceiveFolder>(sessions, look_up), [this] { return allowed; },
                        [this](const FileWritten& w) { answers.push_back(w); }});
  }
  // Where files land while the home has no user-dirs.dirs that names another download folder.
  fs::path folder() const { return home.path / "Downloads" / "Velmarquin"; }
  // Gives the result codes in the order answered. The table works within handle(), so they are
  // complete as soon as the last step returns.
  std::vector<std::int32_t> results() const {
    std::vector<std::int32_t> out;
    for (const auto& a : answers) out.push_back(a.result);
    return out;
  }
};

// Each case runs its steps on a fresh Rig and then compares the answers and the folder. A create
// and a finish are answered; data and abort are not, so a failure in the data shows only in the
// answer to the finish.
TEST(FileWriter, StepsAndTheirAnswers) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> steps;
    std::vector<std::int32_t> results;
    std::vector<std::string> left;  // in the receive folder afterwards
  };
  const std::vector<Case> cases = {
      {"a whole file", [](Rig& r) {
         // 32768 + 7232 = 40000, exactly the announced size, with the first piece at the largest
         // length allowed.
         r.table->handle(create(1, "report.txt", 40'000));
         r.table->handle(data(1, 32'768));
         r.table->handle(data(1, 7'232));
         r.table->handle(finish(1));
       }, {kDone, kDone}, {"report.txt"}},
      {"a taken name gets the next free one", [](Rig& r) {
         fs::create_directories(r.folder());
         testing::put(r.folder() / "a.txt", "old");
         r.table->handle(create(1, "a.txt", 1));
         r.table->handle(data(1, 1));
         r.table->handle(finish(1));
       }, {kDone, kDone}, {"a (1).txt", "a.txt"}},
      {"an id already open", [](Rig& r) {
         // The second create is refused without harm to the first, whose part file is still open
         // when the folder is listed.
         r.table->handle(create(1, "a", 0));
         r.table->handle(create(1, "b", 0));
       }, {kDone, kRefused}, {".part"}},
      {"names that cleaning would change", [](Rig& r) {
         r.table->handle(create(1, "dir/a.txt", 1));
         r.table->handle(create(2, "a\x01.txt", 1));
         r.table->handle(create(3, "..", 1));
       }, {kRefused, kRefused, kRefused}, {}},
      {"2 GiB is the most", [](Rig& r) {
         // One byte over the limit is refused before anything is made. The second create shows
         // that the refusal leaves the table usable.
         r.table->handle(create(1, "big", kMaxFileBytes + 1));
         r.table->handle(create(2, "big", 4096));
       }, {kRefused, kDone}, {".part"}},
      {"nobody may send files now", [](Rig& r) {
         r.allowed = false;
         r.table->handle(create(1, "a", 1));
       }, {kRefused}, {}},
      {"a chunk over 32 KiB fails the file", [](Rig& r) {
         // 32769 + 7231 = 40000, so the total is right and only the length of the first piece can
         // be the reason for the refusal. The later piece must not revive the file.
         r.table->handle(create(1, "a", 40'000));
         r.table->handle(data(1, 32'769));
         r.table->handle(data(1, 7'231));
         r.table->handle(finish(1));
       }, {kDone, kRefused}, {}},
      {"fewer bytes than announced", [](Rig& r) {
         r.table->handle(create(1, "a", 10));
         r.table->handle(data(1, 9));
         r.table->handle(finish(1));
       }, {kDone, kRefused}, {}},
      {"more bytes than announced", [](Rig& r) {
         r.table->handle(create(1, "a", 10));
         r.table->handle(data(1, 11));
         r.table->handle(finish(1));
       }, {kDone, kRefused}, {}},
      {"sending stopped being allowed before the finish", [](Rig& r) {
         r.table->handle(create(1, "a", 1));
         r.table->handle(data(1, 1));
         // Permission is asked again at the finish, so a file that is already complete is still
         // refused and its part file removed.
         r.allowed = false;
         r.table->handle(finish(1));
       }, {kDone, kRefused}, {}},
      {"unknown ids: finish refused, data and abort ignored", [](Rig& r) {
         // Three steps but a single answer, the one for the finish.
         r.table->handle(data(7, 1));
         r.table->handle(abort_step(7));
         r.table->handle(finish(7));
       }, {kRefused}, {}},
      {"abort removes the part file, unanswered", [](Rig& r) {
         r.table->handle(create(1, "a", 5));
         r.table->handle(data(1, 5));
         r.table->handle(abort_step(1));
       }, {kDone}, {}},
      {"a ninth file waits for one of eight to end", [](Rig& r) {
         // Ids 1 to 8 fill the table and 9 is refused. Finishing 1, which is whole at 0 bytes,
         // frees a place, and 9 then succeeds when sent again. abort_all drops the eight open
         // files without answers, so eleven answers remain and only f1 is left.
         for (std::uint32_t id = 1; id <= 9; ++id) r.table->handle(create(id, "f" + std::to_string(id), 0));
         r.table->handle(finish(1));
         r.table->handle(create(9, "f9", 0));
         r.table->abort_all();
       }, {kDone, kDone, kDone, kDone, kDone, kDone, kDone, kDone, kRefused, kDone, kDone}, {"f1"}},
      {"no console user", [](Rig& r) {
         // The session is looked up when a file is created, not when the table is built, so
         // clearing it now is enough.
         r.sessions->session.reset();
         r.table->handle(create(1, "a", 1));
       }, {kNoConsoleUser}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.steps(rig);
    EXPECT_EQ(rig.results(), c.results);
    // Part files stand as ".part" here; whatever is still open is aborted when the writer ends.
    auto left = listing(rig.folder());
    // Part files are recognised by their shape (24 characters, a leading dot, the ending .vqpart)
    // and given one short name, so that the expected lists need not know the real one.
    for (auto& name : left)
      if (name.size() == 24 && name.front() == '.' && name.ends_with(".vqpart")) name = ".part";
    EXPECT_EQ(left, c.left);
    // Ending the table must take every part file with it, including those that a case left open.
    rig.table.reset();
    for (const auto& name : listing(rig.folder())) EXPECT_FALSE(name.ends_with(".vqpart")) << name;
  }
  // The saved name comes with the answer, and the file carries what was sent and its origin.
  Rig rig;
  rig.table->handle(create(4, "notes.txt", 3));
  rig.table->handle(data(4, 3, 'z'));
  rig.table->handle(finish(4));
  // Stops the test here if an answer is missing, since answers[1] is read next.
  ASSERT_EQ(rig.answers.size(), 2u);
  EXPECT_EQ(rig.answers[1].id, 4u);
  EXPECT_EQ(rig.answers[1].saved_name, "notes.txt");
  EXPECT_EQ(testing::slurp(rig.folder() / "notes.txt"), "zzz");
  char origin[64] = {};
  const auto n = ::getxattr((rig.folder() / "notes.txt").c_str(), std::string(core::kOriginAttribute).c_str(), origin,
                            sizeof origin);
  // A negative length means the attribute could not be read, for instance on a file system without
  // user attributes. The origin is then left unchecked.
  if (n >= 0) {
    EXPECT_EQ(std::string(origin, static_cast<std::size_t>(n)), core::kOriginValue);
  }
}

TEST(FileWriter, ErrorsOfTheFolder) {
  // A folder whose every create fails with the chosen error, to see how each kind is turned into
  // an answer.
  struct Failing final : core::ReceiveFolder {
    core::PartFileError error;
    Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view,
                                                                                  std::uint64_t) override {
      return err(error);
    }
  };
  using K = core::PartFileError::Kind;
  // A full disk and a missing console user have answers of their own; an input or output error
  // becomes the general refusal.
  for (const auto& [kind, result] : std::vector<std::pair<K, std::int32_t>>{
           {K::no_space, kDiskFull}, {K::no_console_user, kNoConsoleUser}, {K::io, kRefused}}) {
    auto folder = std::make_shared<Failing>();
    folder->error.kind = kind;
    std::vector<FileWritten> answers;
    FileWriterTable table({folder, [] { return true; }, [&](const FileWritten& w) { answers.push_back(w); }});
    table.handle(create(2, "a", 1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, result);
    // A failed create must not keep one of the eight places.
    EXPECT_EQ(table.open_files(), 0u);
  }
  // Exactly 2 GiB reaches the folder (whose disk is full here).
  auto folder = std::make_shared<Failing>();
  folder->error.kind = K::no_space;
  std::vector<FileWritten> answers;
  FileWriterTable table({folder, [] { return true; }, [&](const FileWritten& w) { answers.push_back(w); }});
  // The answer kDiskFull can only come from the folder, so the size passed the table's own limit.
  // A refusal by that limit would read kRefused. No real 2 GiB of disk is needed this way.
  table.handle(create(1, "big", kMaxFileBytes));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, kDiskFull);
}

// Needs root: a home on a file system of its own with no room for one more folder, so that
// making the receive folder already finds the disk full.
TEST(FileWriter, AFullDiskWhileMakingTheFolderAnswersNoSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The mount below must not reach the rest of the system: a mount namespace of our own, and
  // MS_PRIVATE so that nothing spreads back from it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace";
  Rig rig;
  // The file system may hold two inodes and its top folder takes one. Downloads and Velmarquin
  // would need two more, so the way to the receive folder cannot be completed.
  ASSERT_EQ(::mount("tmpfs", rig.home.path.c_str(), "tmpfs", 0, "size=64k,nr_inodes=2"), 0) << std::strerror(errno);
  rig.table->handle(create(1, "a.txt", 1));
  EXPECT_EQ(rig.results(), std::vector<std::int32_t>{kDiskFull});
  // The table ends while its folder is still mounted.
  rig.table.reset();
  ::umount2(rig.home.path.c_str(), MNT_DETACH);
}

TEST(FileWriter, TheWayToTheFolderFollowsNoLink) {
  struct Case {
    const char* what;
    // Prepares the home before the first step; elsewhere is the folder that a planted link points
    // to.
    std::function<void(const fs::path& home, const fs::path& elsewhere)> plant;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing planted", [](const fs::path&, const fs::path&) {}, false},
      {"the receive folder is a link",
       [](const fs::path& home, const fs::path& elsewhere) {
         fs::create_directories(home / "Downloads");
         fs::create_directory_symlink(elsewhere, home / "Downloads" / "Velmarquin");
       },
       true},
      {"the download folder is a link",
       [](const fs::path& home, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, home / "Downloads"); },
       true},
      {"user-dirs names a folder through a link",
       [](const fs::path& home, const fs::path& elsewhere) {
         fs::create_directories(home / ".config");
         fs::create_directory_symlink(elsewhere, home / "via");
         // The link is in the middle of the configured path, not at its end, so checking the last
         // folder alone would miss it.
         testing::put(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/via/Down\"\n");
       },
       true},
      {"user-dirs names a folder of its own",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / ".config");
         // A download folder of another name is accepted when it is reached without a link.
         testing::put(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Get\"\n");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    TempFolder elsewhere;
    c.plant(rig.home.path, elsewhere.path);
    rig.table->handle(create(1, "a.txt", 1));
    rig.table->handle(data(1, 1));
    rig.table->handle(finish(1));
    // A refused create leaves the id unknown, so the data is ignored and the finish is refused
    // too: two refusals rather than one.
    const std::vector<std::int32_t> expected =
        c.refused ? std::vector<std::int32_t>{kRefused, kRefused} : std::vector<std::int32_t>{kDone, kDone};
    EXPECT_EQ(rig.results(), expected);
    // Whatever the answers say, nothing may have been written through the link.
    EXPECT_TRUE(listing(elsewhere.path).empty());
  }
  // A link planted under the name the file is to take is left alone: the file takes another.
  Rig rig;
  TempFolder elsewhere;
  testing::put(elsewhere / "target", "keep");
  fs::create_directories(rig.folder());
  // The link counts as a taken name just like a real file, so the next free name is "a (1).txt"
  // and the link's target keeps its content.
  fs::create_symlink(elsewhere / "target", rig.folder() / "a.txt");
  rig.table->handle(create(1, "a.txt", 3));
  rig.table->handle(data(1, 3));
  rig.table->handle(finish(1));
  ASSERT_EQ(rig.answers.size(), 2u);
  EXPECT_EQ(rig.answers[1].saved_name, "a (1).txt");
  EXPECT_EQ(testing::slurp(elsewhere / "target"), "keep");
}

// Needs root: the files are written as another user.
TEST(FileWriter, FilesBelongToTheConsoleUserAndRootKeepsItsOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUid = 65534;
  constexpr gid_t kGid = 65534;
  Rig rig(kUid, kGid);
  // The temporary home was made by root; without this the user could not create Downloads in it.
  ASSERT_EQ(::chown(rig.home.path.c_str(), kUid, kGid), 0);
  // A folder only root may write into, for the planted link below.
  TempFolder root_only;
  // With 0755 others may enter and list the folder but only root may write, so a file appearing
  // here would have been written with root's rights.
  ASSERT_EQ(::chmod(root_only.path.c_str(), 0755), 0);

  rig.table->handle(create(1, "mine.txt", 2));
  rig.table->handle(data(1, 2));
  rig.table->handle(finish(1));
  ASSERT_EQ(rig.results(), (std::vector<std::int32_t>{kDone, kDone}));
  // The folders made on the way must belong to the user as well as the file, or the user could not
  // manage them later.
  for (const auto& p : {rig.home.path / "Downloads", rig.folder(), rig.folder() / "mine.txt"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUid) << p;
    EXPECT_EQ(st.st_gid, kGid) << p;
  }
  // The thread is itself again afterwards.
  const int probe = ::open((root_only / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Only root can create this file, so success shows that the writer gave the thread its own
  // identity back after working as the user.
  EXPECT_GE(probe, 0);
  if (probe >= 0) ::close(probe);

  // The user plants a link to a folder only root may write: nothing lands there.
  fs::remove_all(rig.folder());
  fs::create_directory_symlink(root_only.path, rig.folder());
  // Earlier answers are cleared so that results() shows this create alone.
  rig.answers.clear();
  rig.table->handle(create(2, "second.txt", 1));
  EXPECT_EQ(rig.results(), std::vector<std::int32_t>{kRefused});
  // "probe" is the file made above by the test itself; nothing else may have joined it.
  EXPECT_EQ(listing(root_only.path), std::vector<std::string>{"probe"});

  // Without following the link the user could not have written there either: a real folder of
  // the user's that is not theirs to write is refused by the system, not by us.
  fs::remove(rig.folder());
  // Made by the test as root, so the folder is root's even though it lies in the user's home.
  fs::create_directories(rig.folder());
  ASSERT_EQ(::chmod(rig.folder().c_str(), 0755), 0);  // owned by root, not writable for the user
  rig.answers.clear();
  rig.table->handle(create(3, "third.txt", 1));
  EXPECT_EQ(rig.results(), std::vector<std::int32_t>{kRefused});
  EXPECT_TRUE(listing(rig.folder()).empty());
}

TEST(FileWriter, ASlowDiskNeverHoldsUpTheHelpersEvents) {
  // The writer is stuck in its first create until released; meanwhile the helper sends far
  // more steps than any queue bound, then an answer, the person's end, and closes the link.
  struct Stuck final : core::ReceiveFolder {
    // Guards released; the writer waits on cv until the test sets it.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view,
                                                                                  std::uint64_t) override {
      std::unique_lock lock(m);
      // The condition is checked again on each wake and also passes at once if released was set
      // earlier, so every later create returns without waiting.
      cv.wait(lock, [&] { return released; });
      return err(core::PartFileError{});
    }
  };
  auto stuck = std::make_shared<Stuck>();
  auto [files_tx, files_rx] = transport::unbounded_channel<FileWrite>();
  std::vector<FileWritten> answers;
  // answers needs no lock in this test: the writer cannot add to it before the release, and after
  // that it is read only once the thread is joined.
  std::thread writer([rx = std::move(files_rx), stuck, &answers]() mutable {
    run_file_writer(std::move(rx), {stuck, [] { return true; }, [&](const FileWritten& w) { answers.push_back(w); }});
  });
  auto [events_tx, events_rx] = transport::unbounded_channel<agent::HelperEvent>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto reader = agent::spawn_helper_reader(fds[1], events_tx, files_tx);
  // The reader now holds the remaining senders. If the test kept its own, the channel would stay
  // open after the reader ends and writer.join() would wait for ever.
  files_tx.reset();
  events_tx.reset();
  const auto put = [&](const agent::FromHelper& m) {
    const auto frame = *os::encode_frame(::vq::proto::encode_message(m));
    ASSERT_EQ(::write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  // Sends from a thread of its own, because the frames may exceed what the socket buffers hold
  // while this thread is receiving events.
  std::thread helper([&] {
    for (std::uint32_t i = 0; i < 400; ++i) {
      agent::FromHelper m;
      // Even numbers create files 0, 2 and so on to 398, which makes 200. Odd numbers send data
      // for ids that were never created, and such data gets no answer.
      m.message = i % 2 ? data(1, 1024) : create(i, "f", 1024);
      put(m);
    }
    agent::FromHelper answer;
    answer.message = agent_v1::PromptAnswer{"s-1", true, false};
    put(answer);
    agent::FromHelper ended;
    ended.message = agent_v1::EndedByPerson{};
    put(ended);
    ::close(fds[0]);
  });
  std::vector<std::size_t> kinds;
  agent::HelperEvent e;
  while (events_rx.recv_until(std::chrono::steady_clock::now() + 10s, e) == transport::RecvStatus::Item) {
    // The event's second alternative, the helper being gone, is noted as 99; otherwise the
    // position of the message type is noted. A file step that strayed into the events would show
    // up here as an extra entry.
    kinds.push_back(e.what.index() == 1 ? 99 : std::get<agent::FromHelper>(e.what).message.index());
    if (kinds.back() == 99) break;
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{3, 2, 99}));  // PromptAnswer, EndedByPerson, HelperGone
  EXPECT_TRUE(answers.empty());  // all of it while the writer was still stuck
  {
    std::lock_guard lock(stuck->m);
    stuck->released = true;
  }
  // The joins follow the way of the data: the helper has closed its end, which ends the reader,
  // which in turn closes the writer's channel once it is drained.
  stuck->cv.notify_all();
  helper.join();
  reader.join();
  writer.join();
  // One answer for each of the 200 creates: no step was dropped while the writer was stuck.
  EXPECT_EQ(answers.size(), 200u);
}

TEST(FileWriter, DataThatOutrunsTheDiskFailsItsFileAndTheNextFileLands) {
  // The writer is held at the first file's create while the helper sends three 32 KiB pieces
  // against a 64 KiB backlog: the third aborts that file, whose finish is then refused, its
  // part file gone; once the writer has caught up the next file lands whole.
  Rig rig;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // 64 KiB is room for exactly two pieces of 32768 bytes. The writer has to get the same object,
  // since it gives back what the reader's side took.
  auto backlog = std::make_shared<agent::FileBacklog>(64 * 1024);
  auto [files_tx, files_rx] = transport::unbounded_channel<FileWrite>();
  std::mutex answers_m;
  std::vector<FileWritten> answers;
  // The rig lends only its home, session and user here; its own table stays idle, and the writer
  // thread builds one from these ports.
  auto folder = std::make_shared<ConsoleReceiveFolder>(rig.sessions, [&](uid_t) { return std::optional(rig.user); });
  FileWriterPorts ports{folder,
                        [&] {
                          // Here the permission check is the gate, so the writer stops in the
                          // first create before any part file exists.
                          std::unique_lock lock(m);
                          cv.wait(lock, [&] { return released; });
                          return true;
                        },
                        [&](const FileWritten& w) {
                          // Unlike in the test above, this thread looks at answers while the
                          // writer is running, so both sides take the lock.
                          std::lock_guard lock(answers_m);
                          answers.push_back(w);
                        },
                        backlog};
  std::thread writer([rx = std::move(files_rx), ports = std::move(ports)]() mutable {
    run_file_writer(std::move(rx), std::move(ports));
  });
  auto [events_tx, events_rx] = transport::unbounded_channel<agent::HelperEvent>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The queue is given the backlog, so bytes are counted as the reader passes them on and not when
  // the writer gets to them.
  auto reader = agent::spawn_helper_reader(fds[1], events_tx, agent::FileWriteQueue(files_tx, backlog));
  files_tx.reset();
  events_tx.reset();
  const auto put = [&](FileWrite w) {
    agent::FromHelper message;
    message.message = std::move(w);
    const auto frame = *os::encode_frame(::vq::proto::encode_message(message));
    ASSERT_EQ(::write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  // A marker after the steps: once it comes out, the reader has handled everything before it.
  const auto through_reader = [&] {
    agent::FromHelper marker;
    marker.message = agent_v1::PromptAnswer{"s-1", true, false};
    const auto frame = *os::encode_frame(::vq::proto::encode_message(marker));
    ASSERT_EQ(::write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    agent::HelperEvent e;
    ASSERT_EQ(events_rx.recv_until(std::chrono::steady_clock::now() + 10s, e), transport::RecvStatus::Item);
  };
  // Running out of time is not reported here; the comparison of the results at the end shows what
  // is missing.
  const auto wait_answers = [&](std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(answers_m);
        if (answers.size() >= n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  put(create(1, "big.bin", 3 * 32'768));
  for (int i = 0; i < 3; ++i) put(data(1, 32'768));
  put(finish(1));
  through_reader();
  // 2 x 32768 = 65536 is the full limit, and the create and the finish add nothing to the count.
  EXPECT_EQ(backlog->queued(), 64u * 1024) << "the third piece was not counted";
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  // Two answers are the create and the finish of the first file. By then its pieces have been
  // worked off, so the next file meets a backlog with room; sent earlier, it could fail the same
  // way.
  wait_answers(2);
  put(create(2, "small.txt", 1'000));
  put(data(2, 1'000));
  put(finish(2));
  wait_answers(4);
  ::close(fds[0]);
  reader.join();
  writer.join();
  std::vector<std::int32_t> results;
  for (const auto& a : answers) results.push_back(a.result);
  // In order: create 1, finish 1, create 2, finish 2. Only the finish of the file that outran the
  // disk is refused.
  EXPECT_EQ(results, (std::vector<std::int32_t>{kDone, kRefused, kDone, kDone}));
  EXPECT_EQ(listing(rig.folder()), std::vector<std::string>{"small.txt"});
  EXPECT_EQ(fs::file_size(rig.folder() / "small.txt"), 1'000u);
  // The pieces of the aborted file must be given back too, or each such file would shrink the
  // backlog for those after it.
  EXPECT_EQ(backlog->queued(), 0u);
}

TEST(FileWriter, TheBacklogCountsUpToItsLimit) {
  agent::FileBacklog backlog(100);
  EXPECT_TRUE(backlog.take(60));
  // 60 + 41 = 101 is over the limit. The refused amount is not counted, so the 40 that follow
  // still fit and make exactly 100.
  EXPECT_FALSE(backlog.take(41));
  EXPECT_TRUE(backlog.take(40));
  EXPECT_FALSE(backlog.take(1));
  // With 100 already counted, a plain 64-bit sum would wrap round to 99 and look as if it fitted,
  // so the check must not rest on that sum.
  EXPECT_FALSE(backlog.take(std::numeric_limits<std::uint64_t>::max()));
  backlog.give_back(60);
  EXPECT_EQ(backlog.queued(), 40u);
  // Only 40 are left at this point; an unsigned subtraction without a floor would wrap to a huge
  // count and block every later take.
  backlog.give_back(1000);  // never below nothing
  EXPECT_EQ(backlog.queued(), 0u);
}

}  // namespace
}  // namespace vq::service
