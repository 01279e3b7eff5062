/*
 * Signs the device in again after a lost connection, retrying with growing pauses until an attempt
 * succeeds or the wait reports a stop.
 */
#include "vq-agent/reconnect.hpp"

namespace vq::agent {

std::chrono::nanoseconds doubled_delay(std::chrono::nanoseconds delay) {
  const auto twice = delay * 2;
  return twice > kLongestRetryDelay ? std::chrono::nanoseconds(kLongestRetryDelay) : twice;
}

std::optional<signal::DeviceSignIn> reconnect_device(RetryDelay& delay, const std::function<SignInResult()>& attempt,
                                                     const std::function<bool(std::chrono::nanoseconds)>& wait_or_stop) {
  for (;;) {
    // The wait comes before the first attempt too, and a stop during it means no further attempt
    // is made.
    if (wait_or_stop(delay.current())) return std::nullopt;
    auto signed_in = attempt();
    if (signed_in.ok()) {
      delay.reset();
      return std::move(*signed_in);
    }
    delay.failed();
  }
}

}  // namespace vq::agent
