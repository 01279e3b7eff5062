// The enrolled computer's online life: signed in as a device, it keeps its policy, answers
// session requests, serves wake requests and reports itself until its connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "vq-agent/grant_keys.hpp"
#include "vq-agent/policy.hpp"
#include "vq-agent/reports.hpp"
#include "vq-agent/session_host.hpp"
#include "vq-agent/wake.hpp"
#include "vq-agent/wake_server.hpp"
#include "vq-core/ceiling.hpp"
#include "vq-core/device_file.hpp"
#include "vq-signal/device_client.hpp"

namespace boost::asio {
class io_context;
}

namespace vq::agent {

// Wakes the agent's waits: events arrived, or the service is stopping (kept once fired).
class AgentWaker {
 public:
  void poke();
  void request_stop();
  bool stop_requested() const;
  // Waits until the instant, a poke or the stop; true when the stop was requested.
  bool wait_until(std::chrono::steady_clock::time_point at);
  bool wait_for(std::chrono::steady_clock::duration d) { return wait_until(std::chrono::steady_clock::now() + d); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t pokes_ = 0, seen_ = 0;
};

// What the agent hands the decision log.
class AgentLog {
 public:
  virtual ~AgentLog() = default;
  virtual void online() = 0;
  virtual void offline(std::optional<std::uint16_t> close_code) = 0;
  virtual void policy(const EffectivePolicy& effective) = 0;
  // A signed policy refused because it is dated too far ahead of this computer's clock.
  virtual void policy_ahead(std::uint64_t /*issued_at*/, std::uint64_t /*now_ms*/) {}
  // Any other signed policy refused: why, its issued_at (0 when it could not be read) and the
  // floor it was held against.
  virtual void policy_refused(PolicyRefusal /*reason*/, std::uint64_t /*issued_at*/, std::uint64_t /*floor*/) {}
  // A session request answered without a session: the policy in force (none when there is
  // none) and the reason word ("policy" or "unavailable").
  virtual void declined(const std::string& session, const std::optional<EffectivePolicy>& policy,
                        std::string_view reason) = 0;
  // A request that came while another session was being decided or running.
  virtual void busy(const std::string& session) { declined(session, std::nullopt, "unavailable"); }
};

struct AgentInputs {
  std::string signal_url;
  GrantKeys keys;
  std::optional<core::Ceiling> stored_ceiling;  // read once when the run starts
  std::uint64_t policy_seen = 0;
  // When this computer recorded policy_seen (its clock), if known.
  std::optional<std::uint64_t> policy_seen_recorded_at;
  std::function<void(std::uint64_t)> note_policy_seen = [](std::uint64_t) {};
  // The policy the last run had in force (read once when the run starts), and where the one
  // now in force is kept.
  std::optional<EffectivePolicy> policy_applied;
  std::function<void(const EffectivePolicy&)> note_policy_applied = [](const EffectivePolicy&) {};
  AgentLog* log = nullptr;
  WakeNetwork* network = nullptr;
  DeviceInfoSource* info = nullptr;
  RecentWakeIds* recent_wakes = nullptr;  // owned by the caller: it outlives a run
  // Decides and runs the sessions; none: every request is declined. Outlives a run.
  SessionHost* sessions = nullptr;
  // Set (and the waker poked) once the person withdrew access: the run ends withdrawn. Owned
  // by the caller: a session, and its withdrawal, may outlive a run.
  const std::atomic<bool>* withdrawn = nullptr;
  std::function<std::uint64_t()> now_ms;
  signal::SignalTimings timings;
  signal::Limit sign_in_limit = std::chrono::seconds(30);
  // What the device tells the server it runs (the installed release's version).
  std::string client_version{signal::kServiceClientVersion};
};

namespace run_end {
struct Stopped {};
struct Closed { std::optional<std::uint16_t> code; };
struct Failed { signal::SignalError error; };
struct Withdrawn {};  // the person withdrew access; the device connection was closed
}  // namespace run_end
using RunEnd = std::variant<run_end::Stopped, run_end::Closed, run_end::Failed, run_end::Withdrawn>;

// One signed-in connection's handling of its events and report timers, without I/O.
class OnlineRun {
 public:
  OnlineRun(const AgentInputs& inputs, std::string device_id, std::uint32_t negotiated_minor,
            std::function<void(signal::Payload)> send, std::function<void()> close);

  // Comes online: logs it, sends the first reports and handles the DeviceOnline of the proof.
  void start(const signal::ses::DeviceOnline& online, std::chrono::steady_clock::time_point now);
  // The end of the run, or nothing to go on.
  std::optional<RunEnd> handle(signal::DeviceEvent event);
  // The channel ended without Closed.
  RunEnd channel_ended();
  // The person withdrew access: the connection closes and the run ends withdrawn.
  RunEnd withdraw();
  // Sends the reports whose timers are due; the next instant a timer is due.
  std::chrono::steady_clock::time_point on_timers(std::chrono::steady_clock::time_point now);

  const PolicyState& policy() const { return policy_; }
  // Waits until the wake requests handed over so far have been served and answered.
  void settle_wakes();
  const std::string& organization_name() const { return organization_name_; }
  bool withdrawn() const { return in_.withdrawn && in_.withdrawn->load(); }

 private:
  void decline(const std::string& session_id);
  void session_request(const ses::SessionRequest& request);
  void queue_declined(const std::string& session_id, ses::DeclineReason reason);
  const AgentInputs& in_;
  std::string device_id_;
  ReportSink sink_;
  std::function<void()> close_;
  PolicyState policy_;
  PolicyContext policy_context_;
  ReportState reports_;
  std::string organization_name_;
  std::chrono::steady_clock::time_point network_due_, info_due_;
  // This connection's sending, for a session host that may outlive the run: gone with it.
  std::shared_ptr<std::function<void(signal::Payload)>> device_send_;
  // Wake requests are served beside the loop; ends first, before what its answers use.
  std::unique_ptr<WakeServer> wakes_;
};

inline constexpr std::chrono::seconds kNetworkReportEvery{300};
inline constexpr std::chrono::seconds kInfoReportEvery{60};

// Signs in with the device and stays online until the connection ends or the stop is asked
// for. The io_context must be running on another thread.
RunEnd run_unattended(boost::asio::io_context& io, const core::DeviceIdentity& device, const AgentInputs& inputs,
                      AgentWaker& waker);

}  // namespace vq::agent
