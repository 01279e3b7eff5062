// Where the online loop hands an accepted-for-deciding session request: the host decides it
// (asking the person when the policy says so) and runs the session on threads of its own, so
// that the device connection keeps being served meanwhile. One session at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vq-agent/policy.hpp"
#include "vq-proto/velmarquin/session/v1/session.hpp"

namespace vq::agent {

struct SessionStart {
  ses::SessionRequest request;
  std::optional<EffectivePolicy> policy;
  bool local_ceiling = false;     // the computer keeps a ceiling
  std::string organization_name;  // for the helper; only with a local ceiling
  // SessionDeclined on the device connection while it is the one the request came on.
  std::function<void(const std::string& session, ses::DeclineReason reason)> queue_session_declined;
  // The device connection is to close (after a withdrawal).
  std::function<void()> close_device_connection;
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // False, doing nothing, while another request is being decided or a session runs.
  virtual bool try_start(SessionStart start) = 0;
  // A newly verified policy: the running session is narrowed to it.
  virtual void policy_changed(const std::optional<EffectivePolicy>& policy) = 0;
};

// Who invited the person's computer, as the helper shows it: on a computer that keeps the
// person's choice, the organization they allowed (its name, or the unnamed one's text), so that
// the bar offers "Stop allowing…"; none otherwise.
std::optional<std::string> invited_by(const SessionStart& start);

// The session's file-saving mode under a policy: 0 without a policy, file transfer or view;
// notify 2; else 1 when the person was present at the request; else ask_if_present 2,
// always_ask 3.
std::uint8_t file_saving_mode_for(const std::optional<EffectivePolicy>& policy, bool present);
// The policy's extras as the session's feature flags (0 without a policy).
std::uint8_t feature_flags_for(const std::optional<EffectivePolicy>& policy);

}  // namespace vq::agent
