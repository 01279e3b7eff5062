// The organization's grant keys as the agent checks signatures with them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/device_key.hpp"

namespace vq::agent {

struct GrantKey {
  std::string id;
  core::Ed25519PublicKey key{};
};
using GrantKeys = std::vector<GrantKey>;

// From "<key id>:<64 hex digits>" entries; entries of another form are skipped.
GrantKeys parse_grant_keys(const std::vector<std::string>& entries);

// The key whose id equals the given one byte for byte.
const GrantKey* find_grant_key(const GrantKeys& keys, std::string_view id);

// The context text, one 0 byte, then the signed bytes.
std::vector<std::uint8_t> context_message(std::string_view context, std::span<const std::uint8_t> bytes);

// A 64-byte Ed25519 signature by the key over the message.
bool signature_verifies(const GrantKey& key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature);

}  // namespace vq::agent
