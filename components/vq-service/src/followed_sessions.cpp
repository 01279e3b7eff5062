/*
 * Filters the active console session by its class, and stores the secure-desktop flag of each
 * policy passing through. The filter asks for its flag anew whenever a session is active; the
 * watch writes its flag before calling the inner host.
 */
#include "followed_sessions.hpp"

#include <utility>

namespace vq::service {

bool console_followable(const ConsoleSession& session, bool secure_desktop) {
  if (session.session_class == "user") return true;
  return secure_desktop && (session.session_class == "greeter" || session.session_class == "lock-screen");
}

std::optional<ConsoleSession> FollowedConsoleSessions::active() {
  auto session = all_ ? all_->active() : std::nullopt;
  if (session && !console_followable(*session, secure_desktop_ && secure_desktop_())) return std::nullopt;
  return session;
}

// A start without a policy stores false, so an earlier permission does not linger.
bool SecureDesktopWatch::try_start(vq::agent::SessionStart start) {
  *allowed_ = start.policy && start.policy->secure_desktop;
  return inner_.try_start(std::move(start));
}

void SecureDesktopWatch::policy_changed(const std::optional<vq::agent::EffectivePolicy>& policy) {
  *allowed_ = policy && policy->secure_desktop;
  inner_.policy_changed(policy);
}

}  // namespace vq::service
