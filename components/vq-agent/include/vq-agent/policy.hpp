// The organization's signed device policy: checked, kept only when newer, and narrowed by the
// person's ceiling into what sessions may do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
  std::optional<EffectivePolicy> effective;
  std::optional<core::Ceiling> ceiling;
};

struct PolicyContext {
  std::string device_id;
  GrantKeys keys;
  std::function<void(std::uint64_t)> note_policy_seen = [](std::uint64_t) {};
  std::function<void(const EffectivePolicy&)> report = [](const EffectivePolicy&) {};
};

// The policy's own permissions from its decoded fields.
EffectivePolicy policy_permissions(const ses::DevicePolicy& policy);
// Narrowed by the person's ceiling (the policy as it is without one).
EffectivePolicy narrow_by_ceiling(const EffectivePolicy& policy, const std::optional<core::Ceiling>& ceiling);

// True when the policy was accepted and replaced the effective policy; false for none, a
// refused one (unknown key, wrong signature, undecodable, another device) or one not newer.
bool verify_signed_policy(PolicyState& state, const PolicyContext& context,
                          const std::optional<ses::SignedDevicePolicy>& signed_policy);

}  // namespace vq::agent
