// Following the console session during an unattended session: the helper runs in the session
// that owns the console and only there, and a helper that keeps dying is restarted after a
// growing pause. A plain state machine on the monotonic clock; the session loop observes the
// console every 2 seconds, reports helper starts and ends, and carries out the actions.
#pragma once

#include <chrono>
#include <cstdint>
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

}  // namespace vq::service
