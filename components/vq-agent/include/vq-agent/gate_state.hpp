// The gate state: everything the helper may let a technician do, worked out in the service from
// the session state by the desktop app's own permission rules and sent to the helper, which
// answers its engine from it. Rebuilt once a second, whenever the session driver reports a
// change, after each helper start and when the policy changes the session's settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vq-agent/session_context.hpp"

namespace vq::agent {

using GateState = ::velmarquin::agent::v1::GateState;

// Each list holds participant ids, a subset of `viewers` in its order. The session state's lock
// and the context's locks are taken one at a time, each only for its own read.
GateState build_gate_state(const SessionContext& context);
// Builds the gate and sends it to the helper.
void send_gate_state(const SessionContext& context);
// Saving mode 1 or 2 and somebody may send files now.
bool file_senders_allowed(const SessionContext& context);
// New settings from a verified policy: the gate goes out at once when they changed.
void apply_policy_settings(SessionContext& context, std::uint8_t file_saving_mode, std::uint8_t feature_flags);

// Sends the gate at once and then every period, on a thread of its own, until destroyed.
class GateRefresh {
 public:
  explicit GateRefresh(std::shared_ptr<const SessionContext> context,
                       std::chrono::milliseconds period = std::chrono::seconds(1));
  ~GateRefresh();
  GateRefresh(const GateRefresh&) = delete;
  GateRefresh& operator=(const GateRefresh&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vq::agent
