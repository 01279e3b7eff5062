// Frames over a socketpair: sizes at and past the limit, torn headers and bodies, garbage,
// concurrent senders, and a stalled peer that must never block a sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vq-os/frame_link.hpp"

namespace {

using vq::os::FrameError;
using vq::os::FrameWriter;
using vq::os::kMaxFrameBytes;
using vq::os::read_frame;

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
};

void put(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

TEST(FrameLink, SizesUpToTheLimitPassAndOneMoreIsRefusedOnBothSides) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kMaxFrameBytes}}) {
    SCOPED_TRACE(size);
    Pair p;
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    FrameWriter writer(p.a);
    ASSERT_EQ(writer.send(body), FrameWriter::Sent::queued);
    auto got = read_frame(p.b);
    ASSERT_TRUE(got.ok()) << got.error().describe();
    EXPECT_EQ(got.value(), body);
  }
  Pair p;
  FrameWriter writer(p.a);
  std::vector<std::uint8_t> too_big(kMaxFrameBytes + 1);
  EXPECT_EQ(writer.send(too_big), FrameWriter::Sent::too_large);
  EXPECT_FALSE(writer.ended());  // the link goes on; the message is only dropped

  // A header announcing 1,048,577 bytes ends reading with the size error.
  put(p.b, {0x00, 0x10, 0x00, 0x01, 0xAA});
  auto got = read_frame(p.a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FrameError::Kind::too_large);
  EXPECT_EQ(got.error().describe(), "frame of 1048577 bytes exceeds 1048576");
}

TEST(FrameLink, EndBetweenFramesIsCleanButInsideAFrameIsAnError) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    FrameError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, FrameError::Kind::closed},
      {"two of four header bytes", {0x00, 0x00}, FrameError::Kind::torn},
      {"three header bytes", {0x00, 0x00, 0x00}, FrameError::Kind::torn},
      {"half a body", {0x00, 0x00, 0x00, 0x04, 0x01, 0x02}, FrameError::Kind::torn},
      {"garbage length", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, FrameError::Kind::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    put(p.a, c.bytes);
    p.close_a();
    auto got = read_frame(p.b);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
  }
}

TEST(FrameLink, FramesFromManyThreadsArriveWholeAndInOrderPerThread) {
  Pair p;
  FrameWriter writer(p.a);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::uint8_t> body(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(t));
        body[0] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(writer.send(body), FrameWriter::Sent::queued);
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = read_frame(p.b);
    ASSERT_TRUE(got.ok());
    const auto& body = got.value();
    const int t = body.back();
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(body.size(), 1000u + static_cast<std::size_t>(next[t]));
    EXPECT_EQ(body[0], static_cast<std::uint8_t>(next[t]));
    ++next[t];
  }
  for (auto& th : threads) th.join();
}

TEST(FrameLink, AStalledPeerNeverBlocksASenderAndAFullQueueEndsTheLink) {
  Pair p;  // nobody reads p.b
  FrameWriter writer(p.a, FrameWriter::Limits{16, 1u << 20});
  std::vector<std::uint8_t> body(64 * 1024, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  FrameWriter::Sent last = FrameWriter::Sent::queued;
  for (int i = 0; i < 200 && last == FrameWriter::Sent::queued; ++i) last = writer.send(body);
  EXPECT_EQ(last, FrameWriter::Sent::ended);
  EXPECT_TRUE(writer.ended());
  EXPECT_EQ(writer.send(body), FrameWriter::Sent::ended);
  // The link is shut down: the stalled side now reads whatever got through, then the end.
  for (;;) {
    auto got = read_frame(p.b);
    if (!got.ok()) {
      EXPECT_NE(got.error().kind, FrameError::Kind::too_large);
      break;
    }
  }
  writer.close();
  // Generous: only guards against a sender that waited for the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FrameLink, CloseWritesWhatIsQueuedFirst) {
  Pair p;
  {
    FrameWriter writer(p.a);
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_EQ(writer.send(std::vector<std::uint8_t>{i}), FrameWriter::Sent::queued);
  }
  p.close_a();
  for (std::uint8_t i = 0; i < 10; ++i) {
    auto got = read_frame(p.b);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), std::vector<std::uint8_t>{i});
  }
  auto end = read_frame(p.b);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, FrameError::Kind::closed);
}

// Another process may hold a copy of the peer's end: closing our writer still ends the link,
// so a reader of our own end is never left waiting for that copy to go.
TEST(FrameLink, CloseEndsTheLinkForOurReaderWhileACopyOfThePeersEndLives) {
  Pair p;
  const int copy = ::fcntl(p.b, F_DUPFD_CLOEXEC, 3);  // the peer's end, held elsewhere
  ASSERT_GE(copy, 0);
  const int ours = ::fcntl(p.a, F_DUPFD_CLOEXEC, 3);  // our reader's descriptor
  std::atomic<bool> reader_ended{false};
  std::thread reader([&] {
    auto got = read_frame(ours);
    EXPECT_FALSE(got.ok());
    reader_ended = true;
  });
  {
    FrameWriter writer(p.a);
    ASSERT_EQ(writer.send(std::vector<std::uint8_t>{42}), FrameWriter::Sent::queued);
    p.close_a();
    p.b = (::close(p.b), -1);  // the peer itself is gone; only the copy is left
  }
  for (int i = 0; i < 500 && !reader_ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ended_by_close = reader_ended.load();
  if (!ended_by_close) ::shutdown(ours, SHUT_RDWR);  // only so that the test itself ends
  reader.join();
  EXPECT_TRUE(ended_by_close);
  // What was queued before the close still reached the peer's end.
  auto last = read_frame(copy);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), std::vector<std::uint8_t>{42});
  EXPECT_FALSE(read_frame(copy).ok());
  ::close(ours);
  ::close(copy);
}

// A sender that paces itself waits for room instead of filling the queue up to the link's end.
TEST(FrameLink, WaitForRoomHoldsASenderUntilThePeerReads) {
  Pair p;
  FrameWriter writer(p.a, FrameWriter::Limits{1024, 256u << 10});
  const std::vector<std::uint8_t> body(60 * 1024, 0x11);
  // Nobody reads: the socket's buffer and then the queue fill, and the wait says no.
  int queued = 0;
  while (writer.wait_for_room(body.size(), std::chrono::milliseconds(50))) {
    ASSERT_EQ(writer.send(body), FrameWriter::Sent::queued);
    ASSERT_LT(++queued, 1000);
  }
  EXPECT_FALSE(writer.ended());
  // The peer reads everything: room again, and the link is still whole.
  for (int i = 0; i < queued; ++i) ASSERT_TRUE(read_frame(p.b).ok());
  EXPECT_TRUE(writer.wait_for_room(body.size(), std::chrono::seconds(5)));
  EXPECT_EQ(writer.send(body), FrameWriter::Sent::queued);
  EXPECT_TRUE(read_frame(p.b).ok());
  writer.close();
  EXPECT_FALSE(writer.wait_for_room(1, std::chrono::milliseconds(0)));
}

TEST(FrameLink, PeerCredentialsNameThisProcess) {
  Pair p;
  auto cred = vq::os::peer_credentials(p.a);
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::getuid());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_FALSE(vq::os::peer_credentials(pipefd[0]).has_value());
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

}  // namespace
