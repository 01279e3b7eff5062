// The privileged part as the network part reaches it: over its socket, through the network
// part's own helper starter and receive folder. Received files land beneath the console
// person's receive folder under their own names and never elsewhere; only what the part made
// is finished or removed; the helper is started only in a console session it may enter,
// ended only by its pid, and its end (its exit code) is told; the removal is asked for.
#include "privileged_part.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "file_writer.hpp"
#include "privileged_ports.hpp"
#include "no_credential_steps.hpp"
#include "temp_folder.hpp"

namespace vq::service {
namespace {

namespace fs = std::filesystem;
using testing::listing;
using testing::NoSteps;
using testing::TempFolder;
using Kind = core::PartFileError::Kind;

struct FixedSessions final : ConsoleSessions {
  std::mutex mutex;
  std::optional<ConsoleSession> session;
  std::optional<ConsoleSession> active() override {
    std::lock_guard lock(mutex);
    return session;
  }
};

struct Log final : DecisionSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void log_decision_event(const DecisionEvent& e) override {
    std::lock_guard lock(mutex);
    lines.push_back(decision_event_text(e));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Both parts on a socket pair: the privileged part served on a thread of its own, the network
// part's client, starter and folder on the other end. The console person is whoever runs the
// test (or nobody under root), with a home of its own.
struct Rig {
  TempFolder home;
  TempFolder programs;
  std::shared_ptr<FixedSessions> sessions = std::make_shared<FixedSessions>();
  HelperUser user;
  int withdrawals = 0;
  bool withdrawal_fails = false;
  std::vector<std::string> journal;
  std::unique_ptr<PrivilegedPart> part;
  std::shared_ptr<PrivilegedClient> client;
  int network_end = -1;
  std::thread served;

  explicit Rig(std::string helper_script = "while :; do sleep 0.05; done") {
    const uid_t uid = ::geteuid() != 0 ? ::geteuid() : 65534;
    const gid_t gid = ::geteuid() != 0 ? ::getegid() : 65534;
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(home.path.c_str(), uid, gid), 0);
    }
    user = HelperUser{"person", uid, gid, {gid}, home.path.string()};
    sessions->session = ConsoleSession{"c1", uid, "x11", 0, ":5", "user"};
    const fs::path helper = programs / "helper";
    testing::put(helper, "#!/bin/sh\n" + helper_script + "\n");
    ::chmod(helper.c_str(), 0755);
    PrivilegedPartOptions options;
    options.helper_program = helper;
    options.sessions = sessions;
    options.look_up = [this](uid_t u) -> std::optional<HelperUser> {
      if (u != user.uid) return std::nullopt;
      return user;
    };
    options.credentials = [] { return std::make_unique<NoSteps>(); };
    options.withdraw = [this]() -> Result<void, std::string> {
      ++withdrawals;
      if (withdrawal_fails) return err(std::string("no unit"));
      return {};
    };
    options.journal = [this](std::string_view line) { journal.emplace_back(line); };
    part = std::make_unique<PrivilegedPart>(std::move(options));
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    network_end = pair[0];
    client = std::make_shared<PrivilegedClient>(pair[0]);
    served = std::thread([this, fd = pair[1]] {
      (void)serve_privileged_connection(fd, PrivilegedPeer{::geteuid(), {}}, *part, [](std::string_view) {});
      part->connection_ended();
      ::close(fd);
    });
  }
  ~Rig() {
    ::shutdown(network_end, SHUT_RDWR);
    served.join();
    ::close(network_end);
  }
  fs::path folder() const { return home.path / "Downloads" / "Velmarquin"; }
  void console(std::optional<ConsoleSession> s) {
    std::lock_guard lock(sessions->mutex);
    sessions->session = std::move(s);
  }
};

// A file received whole: the name it was saved under, or the error of the step that failed.
std::string receive(ChannelReceiveFolder& folder, const std::string& name, const std::string& text) {
  auto made = folder.create_part_file(name, text.size());
  if (!made.ok()) return "create: " + made.error().describe();
  auto& file = **made;
  if (auto w = file.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !w.ok())
    return "write: " + w.error();
  auto saved = file.publish();
  return saved.ok() ? *saved : "publish: " + saved.error();
}

TEST(PrivilegedPart, ReceivedFilesLandUnderTheirOwnNamesNeverOverAnything) {
  Rig rig;
  ChannelReceiveFolder folder(rig.client);
  EXPECT_EQ(receive(folder, "report.pdf", "first"), "report.pdf");
  EXPECT_EQ(receive(folder, "report.pdf", "second"), "report (1).pdf");
  EXPECT_EQ(receive(folder, "notes", "third"), "notes");
  EXPECT_EQ(testing::slurp(rig.folder() / "report.pdf"), "first");
  EXPECT_EQ(testing::slurp(rig.folder() / "report (1).pdf"), "second");
  // A link planted under the name is left alone: the file takes the next one.
  TempFolder elsewhere;
  testing::put(elsewhere / "target", "keep");
  fs::create_symlink(elsewhere / "target", rig.folder() / "a.txt");
  EXPECT_EQ(receive(folder, "a.txt", "new"), "a (1).txt");
  EXPECT_EQ(testing::slurp(elsewhere / "target"), "keep");

  // One dropped unfinished leaves nothing, and the privileged part forgets it.
  {
    auto made = folder.create_part_file("dropped.bin", 4);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(rig.part->open_files(), 1u);
  }
  EXPECT_EQ(rig.part->open_files(), 0u);
  EXPECT_EQ(listing(rig.folder()), (std::vector<std::string>{"a (1).txt", "a.txt", "notes", "report (1).pdf", "report.pdf"}));

  // Handles the privileged part did not make are refused; one made is finished once only.
  for (const PrivilegedRequest& r : {PrivilegedRequest{privileged::FinishFile{77}}, PrivilegedRequest{privileged::AbortFile{77}}}) {
    auto reply = rig.client->ask(r);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->answer.status, PrivilegedStatus::refused);
  }
  auto made = rig.client->ask(privileged::CreateFile{5, "x"});
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->answer.status, PrivilegedStatus::done);
  ASSERT_GE(made->fd, 0);
  ::close(made->fd);
  EXPECT_EQ(rig.client->ask(privileged::CreateFile{5, "y"})->answer.status, PrivilegedStatus::refused);
  EXPECT_EQ(rig.client->ask(privileged::FinishFile{5})->answer.status, PrivilegedStatus::done);
  EXPECT_EQ(rig.client->ask(privileged::FinishFile{5})->answer.status, PrivilegedStatus::refused);
}

TEST(PrivilegedPart, FilesGoOnlyToAPersonsOwnSessionAndNeverThroughALink) {
  struct Case {
    const char* what;
    std::optional<ConsoleSession> session;  // none: the rig's own person
    std::function<void(const fs::path& home, const fs::path& elsewhere)> plant;
    Kind refused;
  };
  const auto none = [](const fs::path&, const fs::path&) {};
  const std::vector<Case> cases = {
      {"nobody at the console", ConsoleSession{}, none, Kind::no_console_user},
      {"a greeter", ConsoleSession{"c1", ::geteuid() != 0 ? ::geteuid() : 65534, "x11", 0, ":5", "greeter"}, none,
       Kind::no_console_user},
      {"root's own session", ConsoleSession{"c1", 0, "x11", 0, ":5", "user"}, none, Kind::no_console_user},
      {"the receive folder is a link", std::nullopt,
       [](const fs::path& home, const fs::path& elsewhere) {
         fs::create_directories(home / "Downloads");
         fs::create_directory_symlink(elsewhere, home / "Downloads" / "Velmarquin");
       },
       Kind::io},
      {"the download folder is a link", std::nullopt,
       [](const fs::path& home, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, home / "Downloads"); },
       Kind::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    TempFolder elsewhere;
    if (c.session) rig.console(c.session->id.empty() ? std::nullopt : c.session);
    c.plant(rig.home.path, elsewhere.path);
    ChannelReceiveFolder folder(rig.client);
    auto made = folder.create_part_file("a.txt", 1);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, c.refused);
    EXPECT_TRUE(listing(elsewhere.path).empty());
    EXPECT_EQ(rig.part->open_files(), 0u);
  }
  // No more open at once than the writer ever holds.
  Rig rig;
  ChannelReceiveFolder folder(rig.client);
  std::vector<std::unique_ptr<core::PartFile>> open;
  for (std::size_t i = 0; i < kMaxOpenFiles; ++i) {
    auto made = folder.create_part_file("f" + std::to_string(i), 1);
    ASSERT_TRUE(made.ok()) << i;
    open.push_back(std::move(*made));
  }
  EXPECT_FALSE(folder.create_part_file("one more", 1).ok());
}

// Needs root: the file is made and named as the person, whose it then is.
TEST(PrivilegedPart, AFileIsThePersonsAndRootsRightsStayRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Rig rig;
  ChannelReceiveFolder folder(rig.client);
  ASSERT_EQ(receive(folder, "mine.txt", "ok"), "mine.txt");
  for (const auto& p : {rig.home.path / "Downloads", rig.folder(), rig.folder() / "mine.txt"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, rig.user.uid) << p;
  }
  // A receive folder the person may not write (root's) is refused by the system.
  fs::remove_all(rig.folder());
  fs::create_directories(rig.folder());
  ASSERT_EQ(::chmod(rig.folder().c_str(), 0755), 0);
  EXPECT_FALSE(folder.create_part_file("second.txt", 1).ok());
  EXPECT_TRUE(listing(rig.folder()).empty());
}

TEST(PrivilegedPart, TheHelperStartsOnlyWhereItMayAndEndsOnlyByItsPid) {
  struct Case {
    const char* what;
    std::optional<ConsoleSession> session;
    const char* step;  // logged by the network part
  };
  const uid_t uid = ::geteuid() != 0 ? ::geteuid() : 65534;
  const std::vector<Case> cases = {
      {"nobody at the console", std::nullopt, "no_console_session"},
      {"a text console", ConsoleSession{"c1", uid, "tty", 0, "", "user"}, "no_graphical_session"},
      {"root's session", ConsoleSession{"c1", 0, "x11", 0, ":0", "user"}, "start"},
      {"a background session", ConsoleSession{"c1", uid, "x11", 0, ":0", "background"}, "no_console_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.console(c.session);
    auto log = std::make_shared<Log>();
    // The network part's own look would refuse most of these; a part asked anyway refuses too.
    auto anyone = std::make_shared<FixedSessions>();
    anyone->session = ConsoleSession{"c1", uid, "x11", 0, ":5", "user"};
    ChannelHelperStarter starter(rig.client, anyone, log);
    std::promise<std::optional<StartedHelper>> result;
    starter.start([&](std::optional<StartedHelper> s) { result.set_value(std::move(s)); });
    EXPECT_FALSE(result.get_future().get().has_value());
    const auto lines = log->taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.step), std::string::npos) << lines[0];
  }

  // A helper that ends itself when asked: its exit code reaches the network part's log.
  Rig rig("trap 'exit 0' TERM\n: > \"$0.ready\"\nwhile :; do sleep 0.05; done");
  auto log = std::make_shared<Log>();
  ChannelHelperStarter starter(rig.client, rig.sessions, log);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> ended;
  starter.on_ended([&](pid_t pid) {
    std::lock_guard lock(mutex);
    ended.push_back(pid);
    changed.notify_all();
  });
  std::promise<std::optional<StartedHelper>> result;
  starter.start([&](std::optional<StartedHelper> s) { result.set_value(std::move(s)); });
  auto started = result.get_future().get();
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(started->link_fd, 0);
  // Another pid is not the helper's: nothing is ended.
  EXPECT_EQ(rig.client->ask(privileged::StopHelper{static_cast<std::uint32_t>(started->pid) + 1})->answer.status,
            PrivilegedStatus::refused);
  EXPECT_EQ(::kill(started->pid, 0), 0);
  const auto ready = (rig.programs / "helper").string() + ".ready";
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  starter.stop_started(started->pid);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !ended.empty(); }));
  }
  EXPECT_EQ(ended, std::vector<pid_t>{started->pid});
  const auto lines = log->taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("helper_started"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("helper_exited pid=" + std::to_string(started->pid) + " code=0"), std::string::npos)
      << lines[1];
  ::close(started->link_fd);
}

TEST(PrivilegedPart, TheRemovalIsAskedForAndItsFailureTold) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    Rig rig;
    rig.withdrawal_fails = fails;
    auto reply = rig.client->ask(privileged::Withdraw{});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->answer.status, fails ? PrivilegedStatus::failed : PrivilegedStatus::done);
    EXPECT_EQ(rig.withdrawals, 1);
    EXPECT_EQ(rig.journal.size(), fails ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vq::service
