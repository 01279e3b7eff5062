// Following the console session during an unattended session: the helper runs in the session
// that owns the console and only there, and a helper that keeps dying is restarted after a
// growing pause. A plain state machine on the monotonic clock; the session loop observes the
// console every 2 seconds and as soon as a restart's pause has passed, reports helper starts
// and ends, and carries out the actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vq::service {

inline constexpr std::chrono::seconds kConsolePollInterval{2};

struct FollowEvent {
  enum class Kind : std::uint8_t { no_console = 0, console = 1, started = 2, ended = 3 };
  Kind kind = Kind::no_console;
  std::string session;  // console and started
  std::chrono::steady_clock::time_point now;
};

struct FollowAction {
  enum class Kind : std::uint8_t { start = 0, stop = 1 };
  Kind kind = Kind::stop;
  std::string session;  // start
  bool operator==(const FollowAction&) const = default;
};

class ConsoleFollower {
 public:
  // No action or one; never a stop and a start together.
  std::vector<FollowAction> pace_follow_restart(const FollowEvent& event);
  std::optional<std::chrono::steady_clock::duration> delay() const { return delay_; }
  // When the next start waits only for its pause to pass: the instant it has.
  std::optional<std::chrono::steady_clock::time_point> start_due() const;

 private:
  std::vector<FollowAction> start_if_due(std::chrono::steady_clock::time_point now);

  std::optional<std::string> console_;
  bool start_pending_ = false;
  std::string pending_session_;
  std::optional<std::chrono::steady_clock::duration> delay_;
  std::optional<std::chrono::steady_clock::time_point> not_before_;
  std::string run_session_;
  std::optional<std::chrono::steady_clock::time_point> run_start_;
};

// The follower as a session drives it: the console observed every `every`, and once more as
// soon as a restart's pause has passed, so a helper that died starts again when its pause ends
// rather than at the next regular observation.
class ConsoleFollowing {
 public:
  using Clock = std::chrono::steady_clock;
  // The console session now; none when no session is followed.
  using Look = std::function<std::optional<std::string>()>;

  explicit ConsoleFollowing(Clock::duration every = kConsolePollInterval) : every_(every) {}
  // The actions for `reports` (helper starts and ends since the last step, in order), then for
  // an observation of the console when one is due at `now` (none without `look`).
  std::vector<FollowAction> step(Clock::time_point now, const std::vector<FollowEvent>& reports, const Look& look);
  // When to step again at the latest (a report wakes the loop before).
  Clock::time_point wake_at(Clock::time_point now) const;
  const ConsoleFollower& follower() const { return follower_; }

 private:
  ConsoleFollower follower_;
  Clock::duration every_;
  std::optional<Clock::time_point> next_look_;  // none: at once
};

}  // namespace vq::service
