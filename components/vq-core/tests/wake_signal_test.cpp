/*
 * Checks a wakeup through both its file descriptor and its own wait: signals sent before a clear
 * merge into one, and waiting leaves it pending.
 */
#include "vq-core/wake_signal.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vq::core {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes poll report the present state without blocking.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(WakeSignal, SignalsStayUntilClearedAndManyFoldIntoOne) {
  WakeSignal wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(readable(wake.fd()));
  EXPECT_FALSE(wake.clear());
  wake.signal();
  wake.signal();
  EXPECT_TRUE(readable(wake.fd()));
  EXPECT_TRUE(wake.wait_for(0ms));
  EXPECT_TRUE(readable(wake.fd())) << "waiting does not clear";
  EXPECT_TRUE(wake.clear());
  EXPECT_FALSE(readable(wake.fd()));
  EXPECT_FALSE(wake.wait_for(0ms));
}

// A wait ends because of the signal from another thread, long before its timeout.
TEST(WakeSignal, AnotherThreadEndsAWait) {
  WakeSignal wake;
  std::thread signaller([&] {
    std::this_thread::sleep_for(5ms);
    wake.signal();
  });
  // A signal sent before the wait begins stays pending, so the result does not depend on which
  // thread runs first.
  EXPECT_TRUE(wake.wait_for(60s));
  signaller.join();
}

}  // namespace
}  // namespace vq::core
