// The service's host of unattended sessions: for each request the online loop hands over it
// starts the helper in the console session, decides the request (asking the person through the
// helper when the policy says so) and runs the accepted session to its end. While the session
// runs it follows the console session, restarting the helper where the console went (and, after
// a helper died, as soon as its restart pause has passed), each helper with its own reader and
// file writer; the ICE servers and the gate go to every new helper at once.
//
// The service owns the end of every session: at the end it shuts its end of each link down, so
// no copy of the helper's end that the person may hold keeps a reader waiting, and every wait
// on a helper, a reader or a file writer is bounded (a writer stuck on the person's disk is let
// go, and the next session does not wait for it).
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

#include "console_follower.hpp"
#include "console_session.hpp"
#include "decision_log.hpp"
#include "helper_launch.hpp"
#include "vq-agent/grant_keys.hpp"
#include "vq-agent/session_decision.hpp"
#include "vq-agent/session_host.hpp"
#include "vq-agent/session_loop.hpp"
#include "vq-core/ending_thread.hpp"
#include "vq-core/receive_folder.hpp"

namespace vq::service {

// Starting and ending the console session's helper: the launcher, or a test's stand-in.
class HelperStarter {
 public:
  virtual ~HelperStarter() = default;
  // Ends the previous helper and starts one; `done` runs on another thread with the result.
  virtual void start(std::function<void(std::optional<StartedHelper>)> done) = 0;
  virtual void stop() = 0;
  // Ends the helper `pid` only while it is the current one.
  virtual void stop_started(pid_t pid) = 0;
  // `ended` is called (on another thread) with its pid whenever a started helper ends.
  virtual void on_ended(std::function<void(pid_t)> ended) = 0;
};

// The service's launcher as a starter.
std::shared_ptr<HelperStarter> launcher_starter(std::shared_ptr<HelperLauncher> launcher);

// The organization's grant keys as the session checks grants with them (keys that do not
// decode are left out).
std::vector<app::VerifyingKey> session_verifying_keys(const vq::agent::GrantKeys& keys);

struct UnattendedPorts {
  std::shared_ptr<HelperStarter> helpers;
  std::shared_ptr<ConsoleSessions> consoles;
  // Whether a person is at the console when a request arrives; none: taken as present.
  std::function<bool()> present;
  std::shared_ptr<core::ReceiveFolder> folder;
  std::function<std::unique_ptr<vq::agent::SessionConnector>(const std::string& session_id)> connector;
  std::vector<app::VerifyingKey> keys;
  std::shared_ptr<DecisionSink> log;
  // Owned by the device loop: restored from "last-no" at its start.
  std::shared_ptr<vq::agent::RecentRefusal> recent_refusal;
  std::function<bool(std::uint64_t)> note_last_no;
  std::function<std::uint64_t()> wall_ms;
  // The person stopped allowing on a computer that keeps a ceiling: it is to leave the
  // organization. Called before the device connection is asked to close.
  std::function<void()> withdrawn;
  vq::agent::SessionLoopTimings timings;
  std::chrono::milliseconds helper_start_limit{kHelperStartLimit};
  std::chrono::milliseconds follow_every{kConsolePollInterval};
  // How long the end of a session waits for a helper's reader and file writer.
  std::chrono::milliseconds release_limit{std::chrono::seconds(5)};
};

class UnattendedSessions final : public vq::agent::SessionHost {
 public:
  explicit UnattendedSessions(UnattendedPorts ports);
  // A session still running is ended (as if the person ended it, without the ten minutes).
  ~UnattendedSessions() override;

  bool try_start(vq::agent::SessionStart start) override;
  void policy_changed(const std::optional<vq::agent::EffectivePolicy>& policy) override;
  // Waits until no request is being decided and no session runs; false at the limit.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Running;
  void run(vq::agent::SessionStart start, std::shared_ptr<vq::agent::SessionPolicy> policy);
  void finish_session(Running& running, const vq::agent::SessionLoopResult& result);
  // Carries the end of a session the person ended while the server was out of reach, on a
  // thread of its own (ended with the service).
  void deliver_end_later(const std::string& session_id);

  UnattendedPorts ports_;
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

}  // namespace vq::service
