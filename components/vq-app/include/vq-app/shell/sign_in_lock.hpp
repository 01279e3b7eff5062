// The sign-in lock shared by every process of this user: one technician sign-in step at a
// time (a second app instance, the this-computer enrollment). An exclusive flock on
// "technician-auth.lock" in the user's runtime folder ($XDG_RUNTIME_DIR/velmarquin).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vq::app::shell {

inline constexpr std::chrono::milliseconds kSignInLockWait{15000};
inline constexpr const char* kSignInLockName = "technician-auth.lock";

// Held while it lives; released when it goes.
class SignInLockHold {
 public:
  explicit SignInLockHold(int fd) : fd_(fd) {}
  ~SignInLockHold();
  SignInLockHold(const SignInLockHold&) = delete;
  SignInLockHold& operator=(const SignInLockHold&) = delete;

 private:
  int fd_;
};

// Waits up to `wait` for the lock; nothing when it was not had in time or the runtime
// folder (unset: $XDG_RUNTIME_DIR) is missing or not private.
std::unique_ptr<SignInLockHold> acquire_sign_in_lock(const std::optional<std::string>& runtime_dir = std::nullopt,
                                                     std::chrono::milliseconds wait = kSignInLockWait);

}  // namespace vq::app::shell
