// The socket's backlog against a stand-in kernel whose room we set: order, the bound, failures.
#include <gtest/gtest.h>

#include "send_backlog.hpp"

using namespace vq::transport;

namespace {

// A kernel with room for `room` more datagrams; what it took, in order, by first byte.
struct Kernel {
  std::size_t room = 0;
  std::vector<std::uint8_t> taken;
  std::optional<std::uint8_t> refuse;  // a datagram it refuses for good (no route)

  SendOutcome operator()(ByteView b, const SocketAddr&) {
    if (refuse && b[0] == *refuse) return SendOutcome::Failed;
    if (room == 0) return SendOutcome::WouldBlock;
    --room;
    taken.push_back(b[0]);
    return SendOutcome::Sent;
  }
};

// Every byte carries the tag, so the first bytes the kernel records show the order of sending.
Bytes datagram(std::uint8_t tag, std::size_t size = 100) { return Bytes(size, tag); }

}  // namespace

TEST(SendBacklog, KeepsWhatTheKernelHasNoRoomForAndSendsItInOrderLater) {
  Kernel kernel;
  kernel.room = 2;
  SendBacklog backlog([&](ByteView b, const SocketAddr& to) { return kernel(b, to); });
  const SocketAddr peer{};
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(backlog.send(datagram(i), peer));
  EXPECT_EQ(kernel.taken, (std::vector<std::uint8_t>{1, 2}));
  // Datagrams 3, 4 and 5 wait, 3 x 100 bytes. Their sends still returned true: being held counts
  // as accepted.
  EXPECT_EQ(backlog.held_bytes(), 300u);
  EXPECT_FALSE(backlog.flush()) << "still no room";

  kernel.room = 1;
  EXPECT_TRUE(backlog.send(datagram(6), peer)) << "a new datagram waits behind the older ones";
  // The one free place goes to 3 although the call was for 6, because the head of the queue goes
  // out first.
  EXPECT_EQ(kernel.taken, (std::vector<std::uint8_t>{1, 2, 3}));

  kernel.room = 10;
  EXPECT_TRUE(backlog.flush());
  EXPECT_EQ(kernel.taken, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(backlog.empty());
  EXPECT_EQ(backlog.held_bytes(), 0u);
  // The sends of 3 and 6 and the first flush each met a full kernel, which makes three. Whether
  // the sends of 4 and 5 tried it too is left open, hence a lower bound.
  EXPECT_GE(backlog.would_block(), 3u);
  EXPECT_EQ(backlog.dropped(), 0u);
}

TEST(SendBacklog, DropsTheOldestBeyondItsLimit) {
  Kernel kernel;
  SendBacklog backlog([&](ByteView b, const SocketAddr& to) { return kernel(b, to); }, 250);
  for (std::uint8_t i = 1; i <= 4; ++i) backlog.send(datagram(i), SocketAddr{});
  // With no room and a limit of 250, datagram 3 would bring the total to 300, so 1 goes; 4 pushes
  // out 2 the same way. That leaves 3 and 4.
  EXPECT_EQ(backlog.held_bytes(), 200u);
  EXPECT_EQ(backlog.dropped(), 2u);
  // One datagram larger than the limit is still kept alone.
  backlog.send(datagram(9, 400), SocketAddr{});
  EXPECT_EQ(backlog.held_bytes(), 400u);
  kernel.room = 10;
  EXPECT_TRUE(backlog.flush());
  EXPECT_EQ(kernel.taken, (std::vector<std::uint8_t>{9}));
}

TEST(SendBacklog, ARefusalIsReportedAndNeverBlocksTheRest) {
  Kernel kernel;
  kernel.room = 10;
  kernel.refuse = 7;
  SendBacklog backlog([&](ByteView b, const SocketAddr& to) { return kernel(b, to); });
  EXPECT_FALSE(backlog.send(datagram(7), SocketAddr{}));
  EXPECT_TRUE(backlog.empty());

  // With no room, 7 ends up queued between two good datagrams, so the flush meets the refusal
  // midway.
  kernel.room = 0;
  backlog.send(datagram(1), SocketAddr{});
  backlog.send(datagram(7), SocketAddr{});
  backlog.send(datagram(2), SocketAddr{});
  kernel.room = 10;
  EXPECT_TRUE(backlog.flush()) << "the refused one is passed over, not retried for ever";
  EXPECT_EQ(kernel.taken, (std::vector<std::uint8_t>{1, 2}));
}
