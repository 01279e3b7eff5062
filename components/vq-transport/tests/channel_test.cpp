#include "vq-transport/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace vq::transport {
namespace {

using namespace std::chrono_literals;

// The receiver's wake signal tells of every send and of the last sender leaving; items that
// already waited when it was handed over signal it at once.
TEST(ChannelWake, SendsAndTheLastSenderLeavingSignalTheWake) {
  auto wake = std::make_shared<core::WakeSignal>();
  auto [tx, rx] = unbounded_channel<int>();
  tx.send(1);
  EXPECT_FALSE(wake->clear());
  rx.set_wake(wake);
  EXPECT_TRUE(wake->clear()) << "an item already waited";
  tx.send(2);
  EXPECT_TRUE(wake->clear());
  auto copy = tx;
  copy.reset();
  EXPECT_FALSE(wake->clear()) << "another sender is still there";
  tx.reset();
  EXPECT_TRUE(wake->clear()) << "the last sender left";
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.closed());
}

TEST(ChannelWake, ASendFromAnotherThreadEndsAWaitOnTheWake) {
  auto wake = std::make_shared<core::WakeSignal>();
  auto [tx, rx] = unbounded_channel<int>();
  rx.set_wake(wake);
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(5ms);
    tx.send(7);
  });
  EXPECT_TRUE(wake->wait_for(60s));
  sender.join();
  EXPECT_EQ(rx.try_recv(), 7);
  rx.set_wake(nullptr);
  wake->clear();
  tx.send(8);
  EXPECT_FALSE(wake->clear()) << "a receiver without a wake signals nothing";
}

}  // namespace
}  // namespace vq::transport
