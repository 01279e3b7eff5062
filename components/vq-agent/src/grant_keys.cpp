/*
 * Turns text entries into public keys that can be looked up by id, and checks Ed25519 signatures
 * against them. An entry that does not parse is skipped silently, so a caller notices it only by
 * the key being absent.
 */
#include "vq-agent/grant_keys.hpp"

#include "vq-core/device_file.hpp"


namespace vq::agent {

GrantKeys parse_grant_keys(const std::vector<std::string>& entries) {
  GrantKeys out;
  for (const auto& entry : entries) {
    // The last colon splits the entry, so an id may itself contain colons.
    const auto colon = entry.rfind(':');
    if (colon == std::string::npos || entry.size() - colon - 1 != 64) continue;
    GrantKey key{entry.substr(0, colon), {}};
    core::HexReader hex(std::string_view(entry).substr(colon + 1));
    bool good = true;
    for (auto& byte : key.key) {
      const auto b = hex.next_hex_byte();
      good = good && b.has_value();
      byte = b.value_or(0);
    }
    if (good) out.push_back(std::move(key));
  }
  return out;
}

const GrantKey* find_grant_key(const GrantKeys& keys, std::string_view id) {
  for (const auto& k : keys)
    if (k.id == id) return &k;
  return nullptr;
}

std::vector<std::uint8_t> context_message(std::string_view context, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> m(context.begin(), context.end());
  // The zero byte separates context from content, so "ab" with "c" and "a" with "bc" give
  // different messages.
  m.push_back(0);
  m.insert(m.end(), bytes.begin(), bytes.end());
  return m;
}

bool signature_verifies(const GrantKey& key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
  return signature.size() == 64 && core::verify_ed25519(key.key, message, signature);
}

}  // namespace vq::agent
