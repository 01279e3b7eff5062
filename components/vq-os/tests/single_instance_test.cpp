/*
 * Runs settle_single_instance against real folders, sockets and processes, with a private runtime
 * folder for each scenario. The test process makes most requests itself, while a helper program
 * plays the running owner or, in the last test, the later start. An owning helper prints its pid
 * line first and "callback" when a later start reaches it. Tests read the pid line before they
 * make their own request, since otherwise the two starts would race for ownership. The outcome is
 * a variant, and destroying a FirstInstance gives the ownership up.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vq-os/instance_names.hpp"
#include "vq-os/single_instance.hpp"

// POSIX leaves this declaration to the program; it is passed on so that the helper gets the test's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vq::os::FirstInstance;
using vq::os::HandedOver;
using vq::os::InstanceRequest;
using vq::os::NoInstanceObjects;
using vq::os::NoInstanceReason;

// A private runtime folder (mkdtemp makes it 0700), removed afterwards.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "vq-os-runtime-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~RuntimeFolder() {
    // With an error code remove_all reports failure without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  fs::path instance_folder() const { return fs::path(path_) / vq::os::kInstanceFolderName; }

 private:
  std::string path_;
};

// The helper program as a child process, with its standard input and output on pipes.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the helper, while the copies dup2
    // makes on 0 and 1 lose the flag and stay open there. If the helper inherited in[1], it would
    // never see the end of its own input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), VQ_INSTANCE_HELPER);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and leaves the pid unspecified on failure, hence the
    // reset to -1.
    if (::posix_spawn(&pid_, VQ_INSTANCE_HELPER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The parent's copies of the helper's ends are closed next. While out[1] stayed open here,
    // read_line would wait for its timeout instead of seeing the end of the output when the helper
    // ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    if (stdin_ >= 0) ::close(stdin_);
    // The check matters because kill with pid -1 would signal every process this user may signal.
    // Waiting after the kill keeps no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  pid_t pid() const { return pid_; }

  // The next line the helper prints; empty when it ends first. The guard only keeps a
  // broken helper from hanging the test.
  std::string read_line() {
    std::string line;
    for (;;) {
      pollfd fd{stdout_, POLLIN, 0};
      // The 20 seconds apply to each byte, not to the line; on a timeout the part read so far is
      // returned.
      if (::poll(&fd, 1, 20000) <= 0) return line;
      char c = 0;
      // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
      if (::read(stdout_, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  // Ends the helper the hard way: whatever it created stays behind.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The pid is reaped and may be reused, so the destructor must not signal it again.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::string owner_line(const Helper& helper) { return "owner " + std::to_string(helper.pid()); }

const std::string kApiUrl = "https://help.example.test/api";

// Passing nullopt makes a request without a server address, which is different from leaving the
// argument out.
InstanceRequest request_in(const RuntimeFolder& runtime, std::optional<std::string> api_url = kApiUrl) {
  InstanceRequest request;
  request.runtime_dir = runtime.path();
  request.api_url = std::move(api_url);
  return request;
}

// FirstInstance and HandedOver both give nullopt, so a caller that cares which one it got has to
// look at the variant itself.
std::optional<NoInstanceReason> reason_of(const vq::os::InstanceOutcome& outcome) {
  if (const auto* none = std::get_if<NoInstanceObjects>(&outcome)) return none->reason;
  return std::nullopt;
}

TEST(SingleInstance, StartsWithACodeOrElevatedNeverTouchTheObjects) {
  RuntimeFolder runtime;
  Helper owner({"own", runtime.path(), kApiUrl, "done"});
  ASSERT_EQ(owner.read_line(), owner_line(owner));
  // The owner runs with the same folder and address, so a start that did touch the objects would
  // reach it. With both flags set, the support code is the reason reported.
  const struct {
    bool code;
    bool elevated;
    NoInstanceReason reason;
  } cases[] = {
      {true, false, NoInstanceReason::support_code},
      {false, true, NoInstanceReason::elevated},
      {true, true, NoInstanceReason::support_code},
  };
  for (const auto& c : cases) {
    auto request = request_in(runtime);
    request.has_support_code = c.code;
    request.elevated = c.elevated;
    EXPECT_EQ(reason_of(vq::os::settle_single_instance(request)), c.reason);
  }
  // The running owner was never asked to show itself.
  ::kill(owner.pid(), SIGTERM);
  // A "callback" printed earlier would still be in the pipe and come out here first; an empty line
  // means that nothing was printed.
  EXPECT_EQ(owner.read_line(), "");
}

TEST(SingleInstance, RefusesARuntimeFolderThatIsNotPrivate) {
  RuntimeFolder runtime;
  const fs::path base = runtime.path();
  fs::create_directory(base / "open");
  // This is mode 0750: private to the owner except that the group may read and enter.
  fs::permissions(base / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(base / "open-inside" / vq::os::kInstanceFolderName);
  // The outer folder is made 0700, so only the inner one, set to 0701 next, can be the cause of
  // the refusal.
  fs::permissions(base / "open-inside", fs::perms::owner_all);
  fs::permissions(base / "open-inside" / vq::os::kInstanceFolderName,
                  fs::perms::owner_all | fs::perms::others_exec);
  fs::create_directories(base / "elsewhere");
  fs::permissions(base / "elsewhere", fs::perms::owner_all);
  fs::create_directories(base / "linked");
  fs::permissions(base / "linked", fs::perms::owner_all);
  // The link's target is itself a private folder, which leaves the link as the only thing to
  // refuse.
  fs::create_directory_symlink(base / "elsewhere", base / "linked" / vq::os::kInstanceFolderName);

  const struct {
    const char* name;
    std::string dir;
  } cases[] = {
      {"empty", ""},
      {"relative", "some/folder"},
      {"missing", (base / "missing").string()},
      {"open to the group", (base / "open").string()},
      {"our folder open to others", (base / "open-inside").string()},
      {"our folder is a link", (base / "linked").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceRequest request;
    request.runtime_dir = c.dir;
    EXPECT_EQ(reason_of(vq::os::settle_single_instance(request)), NoInstanceReason::no_folder);
  }
  // Nothing may have been created through the link either.
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
}

TEST(SingleInstance, TheOwnerHoldsItsObjectsAndRemovesThemWhenItEnds) {
  RuntimeFolder runtime;
  const fs::path folder = runtime.instance_folder();
  const fs::path socket = folder / vq::os::make_instance_show_name(kApiUrl);
  const fs::path pid = folder / vq::os::make_instance_pid_name(kApiUrl);
  {
    // The inner block bounds the ownership: when outcome is destroyed at its end, the socket and
    // the pid record have to disappear.
    auto outcome = vq::os::settle_single_instance(request_in(runtime));
    auto* first = std::get_if<FirstInstance>(&outcome);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->handles->holds_pid_record());

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(folder / vq::os::make_instance_lock_name(kApiUrl)));
    EXPECT_TRUE(fs::is_socket(socket));
    std::ifstream in(pid, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 4u);
    // The record is the pid as four bytes, lowest first: pid 4660 (0x1234) is stored as 34 12 00
    // 00. Each byte goes through unsigned char because a negative char would be sign-extended and
    // set the higher bits.
    const auto value = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
    EXPECT_EQ(value, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(first->handles->start_activation_waiter([](vq::os::ShownAnswer) {}).ok());
    // One set of handles takes a single waiter; a second start has to fail while the first is in
    // place.
    EXPECT_FALSE(first->handles->start_activation_waiter([](vq::os::ShownAnswer) {}).ok());
  }
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(pid));
  // The lock went with the owner: the next start owns the instance.
  auto again = vq::os::settle_single_instance(request_in(runtime));
  EXPECT_NE(std::get_if<FirstInstance>(&again), nullptr);
}

TEST(SingleInstance, ALaterStartGetsWhatTheOwnerAnswers) {
  const struct {
    const char* answer;
    std::optional<NoInstanceReason> reason;  // none: handed over
  } cases[] = {
      {"done", std::nullopt},
      {"sleep:100", std::nullopt},
      // Busy for longer than the limit: the later start runs on by itself.
      {"sleep:3500", NoInstanceReason::timed_out},
      // The owner could not post its job and dropped the answer.
      {"drop", NoInstanceReason::failed},
  };
  // Each answer gets its own folder and owner, so a slow or silent owner cannot affect the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RuntimeFolder runtime;
    Helper owner({"own", runtime.path(), kApiUrl, c.answer});
    ASSERT_EQ(owner.read_line(), owner_line(owner));
    auto outcome = vq::os::settle_single_instance(request_in(runtime));
    // The callback is expected in every case, so a timeout or a dropped answer still means that
    // the owner was reached.
    EXPECT_EQ(owner.read_line(), "callback");
    EXPECT_EQ(reason_of(outcome), c.reason);
    if (!c.reason) {
      const auto* handed = std::get_if<HandedOver>(&outcome);
      ASSERT_NE(handed, nullptr);
      EXPECT_EQ(handed->owner_pid, static_cast<std::uint32_t>(owner.pid()));
    }
  }
}

TEST(SingleInstance, AppsOfDifferentServersDoNotMeet) {
  RuntimeFolder runtime;
  Helper owner({"own", runtime.path(), kApiUrl, "done"});
  ASSERT_EQ(owner.read_line(), owner_line(owner));
  // Another address, or none at all, has to give ownership even though the helper is still running
  // in the same folder.
  for (const std::optional<std::string>& url : {std::optional<std::string>("https://other.example.test/api"),
                                               std::optional<std::string>()}) {
    auto outcome = vq::os::settle_single_instance(request_in(runtime, url));
    EXPECT_NE(std::get_if<FirstInstance>(&outcome), nullptr);
  }
  // The same server written with a trailing slash is the same instance.
  auto outcome = vq::os::settle_single_instance(request_in(runtime, kApiUrl + "/"));
  EXPECT_NE(std::get_if<HandedOver>(&outcome), nullptr);
  EXPECT_EQ(owner.read_line(), "callback");
}

TEST(SingleInstance, ADeadOwnersSocketDoesNotBlockTheNextOwner) {
  RuntimeFolder runtime;
  const fs::path socket = runtime.instance_folder() / vq::os::make_instance_show_name(kApiUrl);
  {
    Helper dead({"own", runtime.path(), kApiUrl, "done"});
    ASSERT_EQ(dead.read_line(), owner_line(dead));
    // SIGKILL gives the helper no chance to clean up, so its socket file stays.
    dead.kill_hard();
  }
  ASSERT_TRUE(fs::is_socket(socket));

  auto outcome = vq::os::settle_single_instance(request_in(runtime));
  auto* first = std::get_if<FirstInstance>(&outcome);
  ASSERT_NE(first, nullptr);
  // Atomic because the waiter's callback runs while this thread is blocked in read_line.
  std::atomic<int> calls{0};
  ASSERT_TRUE(first->handles
                  ->start_activation_waiter([&](vq::os::ShownAnswer answer) {
                    // Counting comes before done(), so the count is already set when the later
                    // start learns that it was answered.
                    ++calls;
                    answer.done();
                  })
                  .ok());
  Helper later({"second", runtime.path(), kApiUrl});
  // The pid handed over is that of this test process, which now owns the instance, not that of the
  // killed helper.
  EXPECT_EQ(later.read_line(), "handed-over " + std::to_string(::getpid()));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
