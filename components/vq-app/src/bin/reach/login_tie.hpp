// The reach agent belongs to the login it was started in. When that logind session ends, or is
// closing (the person signed out while some of their programs linger), the agent ends too: it
// lets go of the reach lock and no longer shows questions or sessions on a display that may be
// gone or, under the same number, another login's. The agent started for the person's next
// login takes over: it finds the lock held by an agent whose login has ended and waits for that
// one to go, where a second agent started within the same login ends at once.
// An agent started outside any login (it wrote no login into the lock) is tied to its display
// instead (display_tie.hpp), and gives way to the agent of a login: that one asks it to go and
// waits for it as for an agent whose login has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vq::reach {

// A logind session's state ("online", "active", "closing", ...), none when it is gone.
using LoginState = std::function<std::optional<std::string>(const std::string& login)>;
// From logind itself.
LoginState logind_login_state();

// Whether a login in this state still stands: it exists and is not closing.
bool login_stands(const std::optional<std::string>& state);

struct ReachLockOptions {
  std::optional<std::string> own_login;
  LoginState state;
  // How long a holder is waited for: one of a standing login is maybe a moment from letting go
  // (the app only probes the lock); one whose login has ended is on its way out.
  std::chrono::milliseconds standing_holder_wait{1000};
  std::chrono::milliseconds ended_holder_wait{30000};
  std::chrono::milliseconds retry_every{100};
  // Asks a holder that wrote no login (an agent outside any login) to give way; true once the
  // request is taken. Only when the own login is known; tried on each retry until it is taken.
  std::function<bool()> ask_loginless_holder;
};

// Takes the reach lock `file` (exclusive) and writes the own login into it for the next agent to
// read; the held descriptor, or -1 when an agent of a standing login keeps it, an agent outside any
// login does not give way in time, or the file cannot be opened.
int take_reach_lock(const std::filesystem::path& file, const ReachLockOptions& options);

// Looks at the login every `every`; calls `ended` once (on its own thread) when it no longer
// stands. Stops looking when destroyed.
class LoginWatch {
 public:
  LoginWatch(std::string login, LoginState state, std::chrono::milliseconds every, std::function<void()> ended);
  ~LoginWatch();
  LoginWatch(const LoginWatch&) = delete;
  LoginWatch& operator=(const LoginWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vq::reach
