// Which console sessions the helper follows. logind's session class says what is in front: a
// person's own desktop ("user"), a greeter, a lock screen, or something else. The helper runs in
// a person's own session; in a greeter or a lock screen only while the device policy allows the
// secure desktop (and there its lock test reads locked, so it shows and injects nothing); in
// anything else, or a session whose class cannot be read, never.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "console_session.hpp"
#include "vq-agent/session_host.hpp"

namespace vq::service {

bool console_followable(const ConsoleSession& session, bool secure_desktop);

// The active console session of `all` when the helper may follow it, else none.
class FollowedConsoleSessions final : public ConsoleSessions {
 public:
  // `secure_desktop`: asked at each look; none: never.
  FollowedConsoleSessions(std::shared_ptr<ConsoleSessions> all, std::function<bool()> secure_desktop = {})
      : all_(std::move(all)), secure_desktop_(std::move(secure_desktop)) {}
  std::optional<ConsoleSession> active() override;

 private:
  std::shared_ptr<ConsoleSessions> all_;
  std::function<bool()> secure_desktop_;
};

// Notes in `allowed` the secure-desktop flag of the policy the sessions run under (the policy
// each request comes with, and each newly verified one), then hands both on to `inner`.
class SecureDesktopWatch final : public vq::agent::SessionHost {
 public:
  SecureDesktopWatch(vq::agent::SessionHost& inner, std::shared_ptr<std::atomic<bool>> allowed)
      : inner_(inner), allowed_(std::move(allowed)) {}
  bool try_start(vq::agent::SessionStart start) override;
  void policy_changed(const std::optional<vq::agent::EffectivePolicy>& policy) override;

 private:
  vq::agent::SessionHost& inner_;
  std::shared_ptr<std::atomic<bool>> allowed_;
};

}  // namespace vq::service
