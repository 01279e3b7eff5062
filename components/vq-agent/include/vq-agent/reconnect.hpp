// Retry pacing of the device: 2 seconds, doubled after each failed attempt, at most 60 seconds;
// and the background reconnection of the device connection that paces its attempts so.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "vq-core/result.hpp"
#include "vq-signal/device_client.hpp"

namespace vq::agent {

inline constexpr std::chrono::seconds kFirstRetryDelay{2};
inline constexpr std::chrono::seconds kLongestRetryDelay{60};

// Twice the delay (exact duration arithmetic), capped at 60 seconds as a whole.
std::chrono::nanoseconds doubled_delay(std::chrono::nanoseconds delay);

class RetryDelay {
 public:
  std::chrono::nanoseconds current() const { return current_; }
  void failed() { current_ = doubled_delay(current_); }
  void reset() { current_ = kFirstRetryDelay; }

 private:
  std::chrono::nanoseconds current_ = kFirstRetryDelay;
};

using SignInResult = Result<signal::DeviceSignIn, signal::SignalError>;

// Waits the current delay, then tries to sign in again, until an attempt succeeds (the delay
// goes back to 2 seconds) or the stop comes first (nothing). Each failure doubles the delay.
// `wait_or_stop` returns true when the stop came first.
std::optional<signal::DeviceSignIn> reconnect_device(RetryDelay& delay, const std::function<SignInResult()>& attempt,
                                                     const std::function<bool(std::chrono::nanoseconds)>& wait_or_stop);

}  // namespace vq::agent
