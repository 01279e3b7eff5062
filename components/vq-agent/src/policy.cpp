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

std::string_view policy_refusal_word(PolicyRefusal reason) {
  switch (reason) {
    case PolicyRefusal::unknown_key: return "unknown_key";
    case PolicyRefusal::bad_signature: return "bad_signature";
    case PolicyRefusal::undecodable: return "undecodable";
    case PolicyRefusal::other_device: return "other_device";
    case PolicyRefusal::ahead_of_clock: return "ahead_of_clock";
    case PolicyRefusal::not_newer: break;
  }
  return "not_newer";
}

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
  const auto refuse = [&](PolicyRefusal reason, std::uint64_t issued_at = 0) {
    context.refused(reason, issued_at, state.seen_floor);
    return false;
  };
  const auto* key = find_grant_key(context.keys, signed_policy->key_id);
  if (key == nullptr) return refuse(PolicyRefusal::unknown_key);
  if (signed_policy->signature.size() != 64 ||
      !signature_verifies(*key, context_message(constants::kDevicePolicyContext, signed_policy->policy),
                          signed_policy->signature))
    return refuse(PolicyRefusal::bad_signature);
  auto decoded = ::vq::proto::decode_message<ses::DevicePolicy>(signed_policy->policy);
  if (!decoded.ok()) return refuse(PolicyRefusal::undecodable);
  const auto& policy = *decoded;
  if (policy.device_id != context.device_id) return refuse(PolicyRefusal::other_device, policy.issued_at);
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
  // A floor dated ahead of this computer's clock when it was recorded came from a server whose
  // clock ran ahead: what the organization signed from that instant on, before the floor, is
  // its current policy (signed once its clock was right), taken in date order.
  const bool after_ahead_floor = state.floor_recorded_at && *state.floor_recorded_at < state.seen_floor &&
                                 policy.issued_at >= *state.floor_recorded_at && policy.issued_at < state.seen_floor &&
                                 (!state.effective || policy.issued_at > state.applied_issued_at);
  // The policy in force sent again (each reconnection brings it) changes nothing and is no
  // refusal.
  if (state.effective && effective == *state.effective && policy.issued_at == state.in_force_issued_at) return false;
  if (!stricter && !after_ahead_floor) {
    if (policy.issued_at < state.seen_floor) return refuse(PolicyRefusal::not_newer, policy.issued_at);
    if (state.effective && policy.issued_at <= state.applied_issued_at)
      return refuse(PolicyRefusal::not_newer, policy.issued_at);
    // A run that had a policy in force when it started takes a wider one only when newer than
    // all it saw, until it has taken one that is: the floor's own policy replayed over a
    // stricter one does not come back.
    if (state.stored && policy.issued_at <= state.seen_floor && state.applied_issued_at < state.seen_floor)
      return refuse(PolicyRefusal::not_newer, policy.issued_at);
  }

  state.seen_floor = std::max(state.seen_floor, policy.issued_at);
  state.applied_issued_at = std::max(state.applied_issued_at, policy.issued_at);
  state.effective = effective;
  state.in_force_issued_at = policy.issued_at;
  context.note_policy_seen(state.seen_floor);
  context.note_policy_applied(effective);
  context.report(effective);
  return true;
}

}  // namespace vq::agent
