// The reach agent's sessions. The agent already runs as the person, in their desktop session, so
// each session's person side (the engine and the helper's windows) runs inside the agent, linked
// to the agent's side by a socket pair exactly as a started helper is linked to the service: the
// request is decided against the policy within the person's ceiling (asking through the bar's
// question when it says so), and the accepted session runs with the agent's session loop until
// it ends. One session at a time; every wait is bounded and the helper events' channel too, so a
// person side stuck at its end costs that session, never the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vq-agent/session_decision.hpp"
#include "vq-agent/session_host.hpp"
#include "vq-agent/session_loop.hpp"

namespace vq::reach {

struct ReachSessionPorts {
  // Runs one session's person side on its end of the link until that end closes or reads the
  // end; it owns the descriptor. Called on a thread of its own.
  std::function<void(int link_fd)> person_side;
  std::function<std::unique_ptr<agent::SessionConnector>(const std::string& session_id)> connector;
  std::vector<app::VerifyingKey> keys;
  agent::ConsentLog* log = nullptr;
  // A session that ran ended: its id and how ("end", "withdraw", "other" or "failed").
  std::function<void(const std::string& session, const std::string& by)> ended;
  // Whether the person is at the computer when a request comes; none: taken as present.
  std::function<bool()> present;
  // Owned by the agent: outlives every online run.
  std::shared_ptr<agent::RecentRefusal> recent_refusal;
  std::function<bool(std::uint64_t)> note_last_no;
  std::function<std::uint64_t()> wall_ms;
  // The person stopped allowing access: the computer is to leave the organization.
  std::function<void()> withdrawn;
  agent::SessionLoopTimings timings;
  // How long the end of a session waits for its person side and its reader.
  std::chrono::milliseconds release_limit{std::chrono::seconds(5)};
};

class ReachSessions final : public agent::SessionHost {
 public:
  explicit ReachSessions(ReachSessionPorts ports);
  // A running session ends as when the person ends it (without the ten minutes); a question
  // still open ends with its person side.
  ~ReachSessions() override;

  bool try_start(agent::SessionStart start) override;
  void policy_changed(const std::optional<agent::EffectivePolicy>& policy) override;
  // True once no session runs, false when the limit passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Running;
  void run(agent::SessionStart start, std::shared_ptr<agent::SessionPolicy> policy);

  ReachSessionPorts ports_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool stopping_ = false;
  std::shared_ptr<Running> running_;
  // The policy the request being decided or run follows.
  std::shared_ptr<agent::SessionPolicy> policy_;
  std::thread thread_;
  std::mutex farewell_mutex_;
  std::vector<std::thread> farewells_;
};

}  // namespace vq::reach
