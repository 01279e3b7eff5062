// Reconnection pacing on a virtual clock.
#include <gtest/gtest.h>

#include "vq-agent/reconnect.hpp"

namespace vq::agent {
namespace {

using namespace std::chrono_literals;
using signal::SignalError;

// Builds the smallest successful sign-in: fresh empty queues and minor 36, a value the test looks
// for to know that the result came from here.
signal::DeviceSignIn signed_in() {
  return {signal::DeviceConnection{signal::OutgoingSender(std::make_shared<signal::detail::OutgoingQueue>()),
                                   std::make_shared<signal::DeviceEventQueue>(), 36},
          {}};
}

TEST(Reconnect, DelaysDoubleToSixtyAndASuccessStartsAgainAtTwo) {
  RetryDelay delay;
  std::vector<std::chrono::nanoseconds> waits;
  int attempts = 0;
  auto result = reconnect_device(
      delay,
      [&]() -> SignInResult {
        // Attempts 1 to 7 fail and the eighth signs in.
        if (++attempts < 8) return err(SignalError::transport("refused"));
        return signed_in();
      },
      [&](std::chrono::nanoseconds d) {
        // The wait is recorded and not slept; false means no stop was asked for.
        waits.push_back(d);
        return false;
      });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->connection.negotiated_minor, 36u);
  // Eight waits for eight attempts, so a wait comes before the first attempt too. 32 s would
  // double to 64 s and is cut to 60 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(delay.current(), 2s);
}

TEST(Reconnect, TheStopEndsTheWaitWithoutAnotherAttempt) {
  RetryDelay delay;
  int attempts = 0, waits = 0;
  auto result = reconnect_device(
      delay, [&]() -> SignInResult { return ++attempts, err(SignalError::removed()); },
      [&](std::chrono::nanoseconds) { return ++waits == 3; });
  EXPECT_FALSE(result);
  // The third wait reports the stop, so two attempts were made.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(delay.current(), 8s);
}

TEST(Reconnect, DoublingIsExactAndCappedAsAWhole) {
  const struct {
    // The last pair lies just under the cap and shows that nothing is rounded to seconds.
    std::chrono::nanoseconds in, out;
  } cases[] = {{2s, 4s}, {32s, 60s}, {60s, 60s}, {1500ms, 3s}, {std::chrono::nanoseconds(29'999'999'999), std::chrono::nanoseconds(59'999'999'998)}};
  for (const auto& c : cases) EXPECT_EQ(doubled_delay(c.in), c.out);
}

}  // namespace
}  // namespace vq::agent
