#include "vq-agent/policy.hpp"

#include <algorithm>
#include <chrono>

#include "vq-proto/constants.hpp"

namespace vq::agent {

using core::ConsentMode;

namespace {

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

EffectivePolicy policy_permissions(const ses::DevicePolicy& p) {
  EffectivePolicy e;
  switch (p.consent_mode.value) {
    case static_cast<std::int32_t>(ses::ConsentMode::CONSENT_MODE_NOTIFY): e.consent_mode = ConsentMode::notify; break;
    case static_cast<std::int32_t>(ses::ConsentMode::CONSENT_MODE_ASK_IF_PRESENT):
      e.consent_mode = ConsentMode::ask_if_present;
      break;
    default: e.consent_mode = ConsentMode::always_ask; break;
  }
  e.view = p.allow_view;
  e.control = p.allow_control && p.allow_view;
  e.secure_desktop = p.allow_secure_desktop && p.allow_view;
  e.extras.file_transfer = p.allow_file_transfer && p.allow_view;
  e.extras.privacy_screen = p.allow_privacy_screen && p.allow_view && p.allow_control;
  e.extras.recording = p.allow_recording && p.allow_view;
  e.extras.sound = p.allow_sound && p.allow_view;
  return e;
}

EffectivePolicy narrow_by_ceiling(const EffectivePolicy& p, const std::optional<core::Ceiling>& ceiling) {
  if (!ceiling) return p;
  const auto& c = *ceiling;
  EffectivePolicy e;
  e.consent_mode = std::max(p.consent_mode, c.consent_mode);
  e.view = p.view && c.allow_view;
  e.control = p.control && c.allow_view && c.allow_control;
  e.secure_desktop = p.secure_desktop && e.view && c.allow_secure_desktop;
  e.extras.file_transfer = p.extras.file_transfer && e.view && c.allow_file_transfer;
  return e;
}

bool no_wider_than(const EffectivePolicy& a, const EffectivePolicy& b) {
  const auto within = [](bool x, bool y) { return !x || y; };
  return a.consent_mode >= b.consent_mode && within(a.view, b.view) && within(a.control, b.control) &&
         within(a.secure_desktop, b.secure_desktop) && within(a.extras.file_transfer, b.extras.file_transfer) &&
         within(a.extras.privacy_screen, b.extras.privacy_screen) && within(a.extras.recording, b.extras.recording) &&
         within(a.extras.sound, b.extras.sound);
}

bool verify_signed_policy(PolicyState& state, const PolicyContext& context,
                          const std::optional<ses::SignedDevicePolicy>& signed_policy) {
  if (!signed_policy) return false;
  const auto* key = find_grant_key(context.keys, signed_policy->key_id);
  if (key == nullptr || signed_policy->signature.size() != 64) return false;
  if (!signature_verifies(*key, context_message(constants::kDevicePolicyContext, signed_policy->policy),
                          signed_policy->signature))
    return false;
  auto decoded = ::vq::proto::decode_message<ses::DevicePolicy>(signed_policy->policy);
  if (!decoded.ok()) return false;
  const auto& policy = *decoded;
  if (policy.device_id != context.device_id) return false;
  const std::uint64_t now = context.now_ms ? context.now_ms() : system_now_ms();
  if (policy_too_far_ahead(policy.issued_at, now)) {
    context.refused_ahead(policy.issued_at, now);
    return false;
  }
  const auto effective = narrow_by_ceiling(policy_permissions(policy), state.ceiling);
  // The newest-seen rule keeps an older, wider policy from being replayed; it never holds back
  // a policy that only takes away, however it is dated (a server whose clock once ran ahead
  // must not freeze the administrator's later restrictions). The floor stays where it was, so
  // the wider policy dated ahead cannot come back.
  // A new run (after a restart or a reconnection) compares with the policy the last run had
  // in force, so that the organization's current policy is not refused for a date it has
  // always had.
  const std::optional<EffectivePolicy>& in_force = state.effective ? state.effective : state.stored;
  const bool stricter = in_force && no_wider_than(effective, *in_force) &&
                        (!state.effective || effective != *state.effective);
  if (!stricter) {
    if (policy.issued_at < state.seen_floor) return false;
    if (state.effective && policy.issued_at <= state.applied_issued_at) return false;
    // A new run that had a policy in force takes a wider one only when newer than all it saw:
    // the floor's own policy replayed over a stricter one does not come back.
    if (!state.effective && state.stored && policy.issued_at <= state.seen_floor) return false;
  }

  state.seen_floor = std::max(state.seen_floor, policy.issued_at);
  state.applied_issued_at = std::max(state.applied_issued_at, policy.issued_at);
  state.effective = effective;
  context.note_policy_seen(state.seen_floor);
  context.note_policy_applied(effective);
  context.report(effective);
  return true;
}

}  // namespace vq::agent
