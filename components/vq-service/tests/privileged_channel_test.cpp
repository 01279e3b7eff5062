// The privileged part's socket: each request reaches its act and its answer (and descriptor)
// comes back; another user or process, a datagram that is no request and descriptors sent to it
// end the connection with a line in the journal, and nothing of it is acted on.
#include "privileged_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vq::service {
namespace {

using namespace privileged;
using Outcome = PrivilegedActs::Outcome;

// Each act writes its name and arguments into `calls` and returns a fixed outcome, so a test can
// check both the order of the calls and what crossed the socket. The acts run on the served thread
// and nothing here locks, so the test reads `calls` only after joining that thread.
class RecordingActs final : public PrivilegedActs {
 public:
  std::vector<std::string> calls;
  // Handing it out resets it to -1, so one descriptor goes with one answer only; a test that wants
  // another sets it again between requests.
  int pass_fd = -1;  // given with start_helper and create_file
  Outcome start_helper() override {
    calls.push_back("start_helper");
    return {PrivilegedStatus::done, 4242, "", std::exchange(pass_fd, -1)};
  }
  Outcome stop_helper(std::uint32_t pid) override {
    calls.push_back("stop_helper " + std::to_string(pid));
    // Only 4242, the pid `start_helper` gives, is accepted; any other comes back refused with its
    // own number, so `StopHelper{1}` is answered refused, 1.
    return {pid == 4242 ? PrivilegedStatus::done : PrivilegedStatus::refused, pid, "", -1};
  }
  Outcome create_file(std::uint32_t handle, const std::string& name) override {
    calls.push_back("create_file " + std::to_string(handle) + " " + name);
    return {PrivilegedStatus::done, handle, "", std::exchange(pass_fd, -1)};
  }
  Outcome finish_file(std::uint32_t handle) override {
    calls.push_back("finish_file " + std::to_string(handle));
    // Differs from the "report.pdf" the test asked for, which shows that the saved name travels in
    // the answer.
    return {PrivilegedStatus::done, handle, "report (1).pdf", -1};
  }
  Outcome abort_file(std::uint32_t handle) override {
    calls.push_back("abort_file " + std::to_string(handle));
    return {PrivilegedStatus::disk_full, handle, "", -1};
  }
  Outcome helper_ended(std::uint32_t pid) override {
    calls.push_back("helper_ended " + std::to_string(pid));
    return {PrivilegedStatus::done, 0, "", -1};
  }
  Outcome withdraw() override {
    calls.push_back("withdraw");
    return {PrivilegedStatus::no_console_user, 0, "", -1};
  }
};

// A connection served on a thread of its own; the test holds the network part's end.
struct Served {
  RecordingActs acts;
  std::vector<std::string> journal;
  // The served thread closes `server` when serving ends; the destructor closes `client`.
  int client = -1, server = -1;
  std::thread thread;
  bool accepted = false;
  explicit Served(PrivilegedPeer peer, int pass_fd = -1) {
    int pair[2];
    // An ASSERT would not compile here: it returns from the function on failure, which a
    // constructor cannot do with a value.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    client = pair[0];
    server = pair[1];
    acts.pass_fd = pass_fd;
    // `peer` is copied because the constructor's parameter is gone while the thread still runs.
    // `accepted` and `journal` are written on this thread without a lock, so they may be read only
    // after the join.
    thread = std::thread([this, peer] {
      accepted = serve_privileged_connection(server, peer, acts, [this](std::string_view l) { journal.emplace_back(l); });
      ::close(server);
    });
  }
  // The connection's end as the network part sees it; the journal is complete afterwards.
  void end() {
    // A test may have ended or joined the thread already; the destructor's call then does nothing.
    if (thread.joinable()) {
      ::shutdown(client, SHUT_WR);
      // The shutdown above has to come first: it is what tells the serving side that no more
      // requests follow, and without it this join could wait forever.
      thread.join();
    }
  }
  ~Served() {
    end();
    ::close(client);
  }
};

// What was written into a descriptor handed over arrives at the pipe's other end.
std::string through(int handed, int read_end) {
  EXPECT_EQ(::write(handed, "hi", 2), 2);
  ::close(handed);
  char buf[8] = {};
  // Two bytes fit in the pipe's buffer, so the write needs no reader waiting; a failed read (-1)
  // gives an empty string, which the caller's comparison with "hi" reports.
  const auto n = ::read(read_end, buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(PrivilegedChannel, EachRequestReachesItsActAndItsAnswerComesBack) {
  int helper_link[2], file[2];
  ASSERT_EQ(pipe(helper_link), 0);
  ASSERT_EQ(pipe(file), 0);
  // Both ends of the socket pair belong to this process, so its own uid and pid are the ones to
  // accept.
  Served s(PrivilegedPeer{getuid(), [](pid_t pid) { return pid == getpid(); }}, helper_link[1]);
  PrivilegedClient client(s.client);

  auto started = client.ask(StartHelper{});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->answer, (PrivilegedAnswer{PrivilegedKind::start_helper, PrivilegedStatus::done, 4242, ""}));
  ASSERT_GE(started->fd, 0);
  EXPECT_EQ(through(started->fd, helper_link[0]), "hi");

  // The first answer is back, so `start_helper` has already taken the earlier descriptor and no
  // request is running that could read this field meanwhile.
  s.acts.pass_fd = file[1];
  auto created = client.ask(CreateFile{7, "report.pdf"});
  ASSERT_TRUE(created.ok());
  ASSERT_GE(created->fd, 0);
  EXPECT_EQ(through(created->fd, file[0]), "hi");

  const struct {
    PrivilegedRequest request;
    PrivilegedAnswer answer;
  } cases[] = {
      {StopHelper{4242}, {PrivilegedKind::stop_helper, PrivilegedStatus::done, 4242, ""}},
      {StopHelper{1}, {PrivilegedKind::stop_helper, PrivilegedStatus::refused, 1, ""}},
      {FinishFile{7}, {PrivilegedKind::finish_file, PrivilegedStatus::done, 7, "report (1).pdf"}},
      {AbortFile{8}, {PrivilegedKind::abort_file, PrivilegedStatus::disk_full, 8, ""}},
      {Withdraw{}, {PrivilegedKind::withdraw, PrivilegedStatus::no_console_user, 0, ""}},
  };
  for (const auto& c : cases) {
    auto got = client.ask(c.request);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->answer, c.answer);
    EXPECT_EQ(got->fd, -1);
  }
  // Joining first makes the results below readable. The three journal lines expected are for the
  // refused stop of pid 1, the abort that met a full disk and the withdrawal without a console
  // user.
  s.end();
  EXPECT_TRUE(s.accepted);
  EXPECT_EQ(s.acts.calls, (std::vector<std::string>{"start_helper", "create_file 7 report.pdf", "stop_helper 4242",
                                                    "stop_helper 1", "finish_file 7", "abort_file 8", "withdraw"}));
  // What was not done is in the journal.
  EXPECT_EQ(s.journal.size(), 3u);
  for (int fd : {helper_link[0], file[0]}) ::close(fd);
}

TEST(PrivilegedChannel, AnotherUserOrProcessIsRefusedAtOnce) {
  // The first peer fails on the uid alone, with no process check given; the second has the right
  // uid and fails on the process check.
  for (const PrivilegedPeer& peer : {PrivilegedPeer{getuid() + 1, {}}, PrivilegedPeer{getuid(), [](pid_t) { return false; }}}) {
    Served s(peer);
    PrivilegedClient client(s.client);
    // Joined without shutting down the client's end: the refusal itself has to end the serving, or
    // the test hangs here.
    s.thread.join();
    EXPECT_FALSE(s.accepted);
    EXPECT_FALSE(client.ask(StartHelper{}).ok());
    EXPECT_TRUE(s.acts.calls.empty());
    ASSERT_EQ(s.journal.size(), 1u);
    EXPECT_NE(s.journal[0].find("refused a connection from uid"), std::string::npos) << s.journal[0];
  }
}

TEST(PrivilegedChannel, WhatIsNoRequestEndsTheConnectionAndIsNotActedOn) {
  const struct {
    const char* what;
    // The first byte is the version, the second the kind. In the path case a handle of 1 follows,
    // lowest byte first, then the length 4 and "../x". The overlong case is all ones, so its
    // version and kind pass and only its length is wrong; `{1, 1}` is a whole request, so there
    // only the descriptor is at fault.
    std::vector<std::uint8_t> bytes;
    bool with_fd;
    const char* told;
  } cases[] = {
      {"an unknown kind", {1, 9}, false, "refused a request: kind"},
      {"another version", {2, 1}, false, "refused a request: version"},
      {"a path for a name", {1, 3, 1, 0, 0, 0, 4, '.', '.', '/', 'x'}, false, "refused a request: name"},
      {"longer than any request", std::vector<std::uint8_t>(kPrivilegedMessageMax + 10, 1), false,
       "refused a request: too_long"},
      {"a descriptor beside a request", {1, 1}, true, "carried descriptors"},
  };
  for (const auto& c : cases) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Served s(PrivilegedPeer{getuid(), {}});
    // Sent as raw bytes, since the client's `ask` takes only well-formed requests.
    ASSERT_TRUE(send_datagram(s.client, c.bytes, c.with_fd ? pipe_fds[1] : -1)) << c.what;
    ::close(pipe_fds[1]);
    // The connection ends without an answer.
    EXPECT_FALSE(receive_datagram(s.client).has_value()) << c.what;
    s.end();
    EXPECT_TRUE(s.acts.calls.empty()) << c.what;
    ASSERT_EQ(s.journal.size(), 1u) << c.what;
    EXPECT_NE(s.journal[0].find(c.told), std::string::npos) << s.journal[0];
    // The descriptor sent was closed: the pipe's reader sees its end.
    char b;
    // The test has closed its own write end, so a read of 0 means no other copy is open. A copy
    // kept by the serving side would make this read block instead of fail.
    EXPECT_EQ(::read(pipe_fds[0], &b, 1), 0) << c.what;
    ::close(pipe_fds[0]);
  }
}

}  // namespace
}  // namespace vq::service
