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
