// The service's one long task: enroll the computer from the installer's token, apply a
// pending ceiling change, and keep the agent online, restarting it with growing delays,
// until the service stops or the computer stops being a device.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "run_service.hpp"
#include "vq-agent/online_loop.hpp"
#include "vq-agent/reconnect.hpp"
#include "vq-agent/session_decision.hpp"
#include "vq-core/device_file.hpp"
#include "vq-signal/device_calls.hpp"

namespace vq::service {

using vq::agent::doubled_delay;

// The texts the service writes for a signalling error.
std::string signal_error_text(const vq::signal::SignalError& error);

// The operations the device loop uses, real or stood in by tests.
struct ServeDeps {
  std::function<Result<vq::signal::EnrolledDevice, vq::signal::SignalError>(
      const std::string& token, const vq::core::Ed25519PublicKey& key, const std::optional<vq::core::Ceiling>&)>
      enroll;
  std::function<Result<void, vq::signal::SignalError>(const vq::core::DeviceIdentity&, const std::string& token,
                                                       const vq::core::Ceiling&)>
      update_ceiling;  // bounded to 10 seconds by the caller
  // Tells the server that a device it just enrolled is gone again (one this computer could not
  // store); none: it is left to the organization.
  std::function<Result<void, std::string>(const vq::core::DeviceIdentity&)> undo_enrollment;
  std::function<vq::agent::RunEnd(const vq::core::DeviceIdentity&)> run_agent;
  // Waits the delay; true when the stop or a withdrawal came first.
  std::function<bool(std::chrono::nanoseconds)> wait_or_stop;
  // Whether the person withdrew access (a session, and so its withdrawal, may outlive a run).
  std::function<bool()> withdrawn;
  // Waits until no session runs, or the stop or a withdrawal came.
  std::function<void()> wait_session_end;
  std::function<std::uint64_t()> now_ms;
  // The recent-refusal deadline the sessions decide with, restored from "last-no" at the start.
  std::shared_ptr<vq::agent::RecentRefusal> recent_refusal;
};

ServeResult serve_device_with(const ServeContext& context, const ServeDeps& deps);

// A leaving computer tells the server it is gone: with a device file, the signed
// deregistration, tried again after a refusal or a failed connection until the limit is spent.
// Without a usable device file there is nobody to deregister: success.
Result<void, std::string> deregister_before_leaving(const fs::path& data_folder, const std::string& api_url,
                               const vq::core::DataProtector& protector,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// The device loop's events (online, policy, declined and busy requests) as decision-log lines.
std::unique_ptr<agent::AgentLog> make_decision_agent_log(DecisionSink& sink);

// The real device loop of the service program.
ServeResult serve_device(const ServeContext& context);

// The helper program beside this one (VQ_SERVICE_HELPER in a development build).
fs::path helper_program();

}  // namespace vq::service
