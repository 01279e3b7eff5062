/*
 * Decides when the helper starts and stops so that it follows the console's session, and spaces
 * out restarts when it keeps ending. ConsoleFollower moves only on the events and times given to
 * it; ConsoleFollowing passes on the reports first and then, when due, a look at the console. An
 * issued start stays pending until a started or ended report arrives, and no other start is issued
 * before that.
 */
#include "console_follower.hpp"

#include <algorithm>
#include <utility>

namespace vq::service {

using namespace std::chrono_literals;

std::vector<FollowAction> ConsoleFollower::start_if_due(std::chrono::steady_clock::time_point now) {
  if (console_ && !run_start_ && !start_pending_ && (!not_before_ || now >= *not_before_)) {
    start_pending_ = true;
    pending_session_ = *console_;
    return {FollowAction{FollowAction::Kind::start, *console_}};
  }
  return {};
}

std::vector<FollowAction> ConsoleFollower::pace_follow_restart(const FollowEvent& e) {
  using K = FollowEvent::Kind;
  switch (e.kind) {
    case K::no_console:
    case K::console: {
      console_ = e.kind == K::console ? std::optional<std::string>(e.session) : std::nullopt;
      std::vector<FollowAction> out;
      // The run still counts until its ended report, so start_if_due below returns nothing now,
      // and the start in the new session follows that report.
      if (run_start_ && (!console_ || *console_ != run_session_)) out.push_back({FollowAction::Kind::stop, {}});
      auto start = start_if_due(e.now);
      out.insert(out.end(), start.begin(), start.end());
      return out;
    }
    case K::started:
      start_pending_ = false;
      run_session_ = e.session;
      run_start_ = e.now;
      return {};
    case K::ended: {
      std::string session = run_session_;
      auto started = std::exchange(run_start_, std::nullopt);
      if (!started) {
        if (!start_pending_) return {};
        start_pending_ = false;
        session = pending_session_;
        started = e.now;  // a failed start counts as a run of length zero
      }
      // The console has moved on, so this end says nothing about a failing helper: the pause is
      // dropped and a new session can start at once.
      if (!console_ || *console_ != session) {
        delay_.reset();
        not_before_.reset();
        return start_if_due(e.now);
      }
      const auto length = e.now >= *started ? e.now - *started : std::chrono::steady_clock::duration{0};
      // Runs under a minute double the pause: 1, 2, 4, 8, 16 and then 30 seconds, where it stays.
      // A longer run sets it back to 1.
      if (length < 60s) {
        delay_ = delay_ ? std::min<std::chrono::steady_clock::duration>(*delay_ * 2, 30s)
                        : std::chrono::steady_clock::duration{1s};
      } else {
        delay_ = 1s;
      }
      not_before_ = e.now + *delay_;
      return {};
    }
  }
  return {};
}

std::optional<std::chrono::steady_clock::time_point> ConsoleFollower::start_due() const {
  if (console_ && !run_start_ && !start_pending_ && not_before_) return not_before_;
  return std::nullopt;
}

std::vector<FollowAction> ConsoleFollowing::step(Clock::time_point now, const std::vector<FollowEvent>& reports,
                                                 const Look& look) {
  std::vector<FollowAction> out;
  for (const auto& e : reports) {
    auto actions = follower_.pace_follow_restart(e);
    out.insert(out.end(), actions.begin(), actions.end());
  }
  const auto due = follower_.start_due();
  // A passed pause brings the look forward because the restart itself comes from the console event
  // it produces.
  if (!next_look_ || now >= *next_look_ || (due && now >= *due)) {
    next_look_ = now + every_;
    if (!look) return out;
    const auto console = look();
    auto actions = follower_.pace_follow_restart(console ? FollowEvent{FollowEvent::Kind::console, *console, now}
                                                         : FollowEvent{FollowEvent::Kind::no_console, {}, now});
    out.insert(out.end(), actions.begin(), actions.end());
  }
  return out;
}

ConsoleFollowing::Clock::time_point ConsoleFollowing::wake_at(Clock::time_point now) const {
  auto at = next_look_.value_or(now);
  if (const auto due = follower_.start_due()) at = std::min(at, *due);
  return at;
}

}  // namespace vq::service
