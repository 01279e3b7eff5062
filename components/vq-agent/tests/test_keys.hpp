// A grant key made from a fixed seed, and messages it signs, for the agent's tests.
#pragma once

#include "vq-agent/grant_keys.hpp"
#include "vq-core/device_key.hpp"
#include "vq-proto/constants.hpp"
#include "vq-proto/velmarquin/session/v1/device.hpp"

namespace vq::agent::testing {

inline core::DeviceKey signer(std::uint8_t fill = 1) {
  core::Ed25519Seed seed;
  seed.fill(fill);
  return *core::DeviceKey::from_seed(seed);
}

inline GrantKeys grant_keys() { return {GrantKey{"k1", signer().public_key()}}; }

inline std::vector<std::uint8_t> signed_bytes(std::string_view context, const std::vector<std::uint8_t>& bytes,
                                              std::uint8_t fill = 1) {
  const auto s = signer(fill).sign(context_message(context, bytes));
  return {s.begin(), s.end()};
}

}  // namespace vq::agent::testing
