// Threads waited for with a limit: one that ends is joined, one that does not is let go and
// finishes on its own with what it holds, and dropping either never ends the program.
#include "vq-core/ending_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vq::core {
namespace {

using namespace std::chrono_literals;

TEST(EndingThread, AnEndedThreadIsJoinedAndAStuckOneIsLetGo) {
  EndingThread quick([] {});
  EXPECT_TRUE(quick.join_for(10s));
  EXPECT_FALSE(quick.joinable());

  // Stuck until the test lets it on, long after its owner stopped waiting and went.
  std::promise<void> go;
  auto held = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_seen = finished->get_future();
  {
    EndingThread stuck([gate = go.get_future(), held, finished]() mutable {
      gate.wait();
      ++*held;
      finished->set_value();
    });
    EXPECT_FALSE(stuck.join_for(20ms));
    EXPECT_FALSE(stuck.ended());
  }  // dropped while running: let go, not terminated
  go.set_value();
  ASSERT_EQ(finished_seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held->load(), 1);
}

// The thread itself drops the last reference to its owner: the owner goes without joining
// the thread it runs on.
TEST(EndingThread, AThreadThatDropsItsOwnerFromInsideGoesOn) {
  struct Owner {
    EndingThread thread;
  };
  auto slot = std::make_shared<std::shared_ptr<Owner>>(std::make_shared<Owner>());
  std::promise<void> start;
  auto done = std::make_shared<std::promise<void>>();
  auto seen = done->get_future();
  (*slot)->thread = EndingThread([slot, started = start.get_future(), done]() mutable {
    started.wait();
    slot->reset();  // the owner, and with it this thread's handle, goes here
    done->set_value();
  });
  std::weak_ptr<Owner> owner = *slot;
  slot.reset();
  start.set_value();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(owner.expired());
}

}  // namespace
}  // namespace vq::core
