// The organization's signed device policy: checked, kept only when newer, and narrowed by the
// person's ceiling into what sessions may do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vq-agent/grant_keys.hpp"
#include "vq-core/ceiling.hpp"
#include "vq-proto/velmarquin/session/v1/device.hpp"

namespace vq::agent {

namespace ses = ::velmarquin::session::v1;

struct Extras {
  bool file_transfer = false;
  bool privacy_screen = false;
  bool recording = false;
  bool sound = false;
  bool operator==(const Extras&) const = default;
};

struct EffectivePolicy {
  Extras extras;
  core::ConsentMode consent_mode = core::ConsentMode::always_ask;
  bool view = false;
  bool control = false;
  bool secure_desktop = false;
  bool operator==(const EffectivePolicy&) const = default;
};

struct PolicyState {
  std::uint64_t seen_floor = 0;
  std::uint64_t applied_issued_at = 0;
  // The issued_at of the policy in force itself (below applied_issued_at when it was taken as
  // stricter than a later-dated one).
  std::uint64_t in_force_issued_at = 0;
  std::optional<EffectivePolicy> effective;
  // The policy in force when the last run ended (as stored): until this run has one of its own,
  // a policy no wider than it is accepted however it is dated, as it would have been then.
  std::optional<EffectivePolicy> stored;
  // When this computer recorded the stored floor (its clock, milliseconds since 1970), if known.
  // A floor dated ahead of that instant came from a server whose clock ran ahead: a new run then
  // takes a policy dated from that instant on (the organization's current policy, signed once
  // its clock was right), though before the floor; never the floor's own policy over a stricter
  // one, nor anything dated before the instant.
  std::optional<std::uint64_t> floor_recorded_at;
  std::optional<core::Ceiling> ceiling;
};

// Why a signed policy was not applied.
enum class PolicyRefusal { unknown_key, bad_signature, undecodable, other_device, ahead_of_clock, not_newer };
std::string_view policy_refusal_word(PolicyRefusal reason);

struct PolicyContext {
  std::string device_id;
  GrantKeys keys;
  std::function<void(std::uint64_t)> note_policy_seen = [](std::uint64_t) {};
  // Keeps the policy now in force for the next run.
  std::function<void(const EffectivePolicy&)> note_policy_applied = [](const EffectivePolicy&) {};
  std::function<void(const EffectivePolicy&)> report = [](const EffectivePolicy&) {};
  // The computer's clock, milliseconds since 1970 (the system clock when not set).
  std::function<std::uint64_t()> now_ms;
  // A policy dated too far ahead of the clock: its issued_at and the clock's time.
  std::function<void(std::uint64_t, std::uint64_t)> refused_ahead = [](std::uint64_t, std::uint64_t) {};
  // Every other refusal of a policy that came: its reason, and its issued_at once it was read
  // (0 before), with the floor it was held against.
  std::function<void(PolicyRefusal, std::uint64_t, std::uint64_t)> refused = [](PolicyRefusal, std::uint64_t,
                                                                                 std::uint64_t) {};
};

// How far a policy's issued_at may lie ahead of this computer's clock. A policy dated further
// ahead would become the floor and lock out every later policy until the clock caught up.
inline constexpr std::uint64_t kPolicyAheadLimitMs = 24ull * 60 * 60 * 1000;

// True when the instant lies more than the limit ahead of now.
constexpr bool policy_too_far_ahead(std::uint64_t issued_at, std::uint64_t now_ms) {
  return issued_at > now_ms && issued_at - now_ms > kPolicyAheadLimitMs;
}

// The policy's own permissions from its decoded fields.
EffectivePolicy policy_permissions(const ses::DevicePolicy& policy);
// Narrowed by the person's ceiling (the policy as it is without one).
EffectivePolicy narrow_by_ceiling(const EffectivePolicy& policy, const std::optional<core::Ceiling>& ceiling);

// True when `a` allows nothing `b` does not: no view, control, secure desktop or extra beyond
// b's, and asks at least as often.
bool no_wider_than(const EffectivePolicy& a, const EffectivePolicy& b);

// True when the policy was accepted and replaced the effective policy; false for none, a
// refused one (unknown key, wrong signature, undecodable, another device, dated more than a day
// ahead of the clock) or one not newer. A policy stricter than the one in force is accepted
// however it is dated (it can only take away); the floor then stays at the newest date seen.
bool verify_signed_policy(PolicyState& state, const PolicyContext& context,
                          const std::optional<ses::SignedDevicePolicy>& signed_policy);

}  // namespace vq::agent
