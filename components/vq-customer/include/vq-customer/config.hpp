// The three settings every program that talks to the organization needs:
// the API base URL, the signalling URL and the trusted grant keys. Resolved
// once at start and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::app {

// A key id and a 32-byte Ed25519 public key, written "<key id>:<64 hex digits>".
struct TrustedKey {
  std::string key_id;
  std::array<std::uint8_t, 32> public_key{};
  bool operator==(const TrustedKey&) const = default;
};

struct AppConfig {
  std::string api_url;
  std::string signal_url;
  std::vector<TrustedKey> grant_keys;  // one to three, ids unique, in the order written
};

// Environment variable names.
inline constexpr std::string_view kApiUrlVariable = "VQ_API_URL";
inline constexpr std::string_view kSignalUrlVariable = "VQ_SIGNAL_URL";
inline constexpr std::string_view kGrantKeyVariable = "VQ_GRANT_KEY";

// Values a development build falls back to when it has no release value.
inline constexpr std::string_view kDevelopmentApiUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kDevelopmentSignalUrl = "ws://127.0.0.1:8080/signal";

// Reads one environment variable: its raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

struct MissingSetting {
  std::string variable;
  bool operator==(const MissingSetting&) const = default;
};

// One setting: the environment (only with overrides enabled, only when set,
// valid UTF-8 and not blank; used exactly as set), else the release value,
// else (with overrides enabled) the development value, else missing.
vq::Result<std::string, MissingSetting> resolve_setting(
    bool overrides, std::string_view variable, std::optional<std::string_view> release,
    std::optional<std::string_view> development, const EnvLookup& env = process_environment());

// The key-list texts: "expected <key id>:<hex>", "empty key id",
// "the key must be 64 hex digits", "not hex", "at most three keys",
// "a key id is listed twice".
struct KeyListError {
  std::string_view text;
  bool operator==(const KeyListError&) const = default;
};

// Walks a key list one entry at a time. Every piece between commas is an
// entry, empty pieces included.
class KeyListReader {
 public:
  explicit KeyListReader(std::string_view text) : rest_(text) {}
  bool done() const noexcept { return done_; }
  friend vq::Result<TrustedKey, KeyListError> next_trusted_key(KeyListReader& reader);

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Parses the next entry; call only while !reader.done().
vq::Result<TrustedKey, KeyListError> next_trusted_key(KeyListReader& reader);

// The whole list, stopping at the first error.
vq::Result<std::vector<TrustedKey>, KeyListError> parse_trusted_keys(std::string_view text);

// True when the 32 bytes are the encoding of a point usable as an Ed25519
// public key: on the curve, canonical, and not of small order.
bool is_ed25519_public_key(const std::array<std::uint8_t, 32>& bytes) noexcept;

// A trusted key decoded for checking signatures.
class VerifyingKey {
 public:
  const std::string& key_id() const noexcept { return key_id_; }
  // Pure Ed25519 over exactly these bytes; the signature must be 64 bytes.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  friend vq::Result<VerifyingKey, std::string> next_verifying_key(const TrustedKey& key);
  std::string key_id_;
  std::shared_ptr<void> key_;
};

// Decodes one trusted key; fails when its bytes are not a usable point.
vq::Result<VerifyingKey, std::string> next_verifying_key(const TrustedKey& key);

// Every key of the list, in order; fails whole when one key does not decode,
// so that the caller never holds part of the list.
vq::Result<std::vector<VerifyingKey>, std::string> verifying_keys(std::span<const TrustedKey> keys);

// Why a configuration could not be built: a missing setting, or a key-list
// error. A key that is not a curve point is no error here; it fails
// `verifying_keys` when a session starts.
struct ConfigError {
  std::optional<MissingSetting> missing;
  std::string_view key_error;
  std::string describe() const;
  bool operator==(const ConfigError&) const = default;
};

// The values a shipped build carries; unset means "no release value".
struct ReleaseValues {
  std::optional<std::string_view> api_url;
  std::optional<std::string_view> signal_url;
  std::optional<std::string_view> grant_keys;
};

// Resolves the API URL, the signalling URL, then the grant keys, and parses
// and checks the key list. The first failure is the result.
vq::Result<AppConfig, ConfigError> build_app_config(bool overrides, const ReleaseValues& release,
                                                    const EnvLookup& env = process_environment());

// The configuration of this build: its overrides switch and release values.
bool overrides_enabled() noexcept;
ReleaseValues built_in_release_values();
vq::Result<AppConfig, ConfigError> load_app_config();

// A CA file trusted besides the system store (for TURN over TLS; the signalling client reads
// the same variable itself): VQ_DEV_CA_FILE when overrides are on and it is set and not blank.
inline constexpr std::string_view kDevelopmentCaVariable = "VQ_DEV_CA_FILE";
std::optional<std::string> development_ca_file(bool overrides, const EnvLookup& env = process_environment());

}  // namespace vq::app
