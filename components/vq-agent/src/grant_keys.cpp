#include "vq-agent/grant_keys.hpp"


namespace vq::agent {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

GrantKeys parse_grant_keys(const std::vector<std::string>& entries) {
  GrantKeys out;
  for (const auto& entry : entries) {
    const auto colon = entry.rfind(':');
    if (colon == std::string::npos || entry.size() - colon - 1 != 64) continue;
    GrantKey key{entry.substr(0, colon), {}};
    bool good = true;
    for (std::size_t i = 0; i < 32 && good; ++i) {
      const int hi = hex_value(entry[colon + 1 + 2 * i]), lo = hex_value(entry[colon + 2 + 2 * i]);
      good = hi >= 0 && lo >= 0;
      key.key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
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
  m.push_back(0);
  m.insert(m.end(), bytes.begin(), bytes.end());
  return m;
}

bool signature_verifies(const GrantKey& key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
  return signature.size() == 64 && core::verify_ed25519(key.key, message, signature);
}

}  // namespace vq::agent
