#include "vq-transport/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace vq::transport {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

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

// A bounded channel holds a producer back once either bound is reached, lets it on as the
// receiver takes items, lets a single heavy item through alone, and frees a waiting sender when
// the receiver goes.
TEST(ChannelBound, ASendWaitsForRoomByCountAndByWeight) {
  auto [tx, rx] = bounded_channel<std::string>(3, 10, [](const std::string& s) { return s.size(); });
  std::atomic<int> sent{0};
  std::thread producer([tx = tx, &sent] {
    for (const char* s : {"aaaa", "bbbb", "cc", "dddddddddddddddd", "e", "f", "g", "h"}) {
      if (!tx.send(s)) return;
      ++sent;
    }
  });
  // 4 + 4 fit; "cc" would reach 10 and fits too; "dddd..." (16) waits until the queue is empty.
  ASSERT_TRUE(eventually([&] { return sent.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 3);
  EXPECT_EQ(rx.try_recv(), "aaaa");
  EXPECT_EQ(rx.try_recv(), "bbbb");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 3) << "the heavy item waits while anything else is queued";
  EXPECT_EQ(rx.try_recv(), "cc");
  ASSERT_TRUE(eventually([&] { return sent.load() >= 4; }));
  EXPECT_EQ(rx.try_recv(), "dddddddddddddddd");
  // By count: three small ones, then the fourth waits.
  ASSERT_TRUE(eventually([&] { return sent.load() == 7; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 7);
  rx.close();  // the waiting "h" is given up
  producer.join();
  EXPECT_EQ(sent.load(), 7);
}

}  // namespace
}  // namespace vq::transport
