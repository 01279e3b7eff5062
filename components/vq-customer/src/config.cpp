/*
 * Settles the service addresses and trusted grant keys, and turns those keys into objects that
 * check signatures. load_app_config hands the build's override flag and built-in values to
 * build_app_config, which resolves the settings one after another, parses the key list and stops
 * at the first failure. An AppConfig holds keys as raw bytes; verifying_keys later turns them into
 * OpenSSL keys, after libsodium has checked each point. The helpers at the top trim white space
 * byte by byte in UTF-8 and decode hex.
 */
#include "vq-customer/config.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include "vq-proto/wire.hpp"

namespace vq::app {
namespace {

// Length of the Unicode white-space character at the start of s, or 0.
std::size_t white_space_at(std::string_view s) noexcept {
  // Reading s[0] of an empty view is undefined, and the loops in trim rely on 0 here to stop.
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // substr shortens its count to what is left, so a view shorter than seq compares unequal and
  // nothing past its end is read.
  auto starts = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  // U+0085, U+00A0
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80")) return 3;
  // U+2000 to U+200A are E2 80 80 to E2 80 8A in UTF-8, and U+2028, U+2029 and U+202F end in A8,
  // A9 and AF, so the third byte decides.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[2]);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (starts("\xE2\x81\x9F")) return 3;
  return 0;
}

// Length of a white-space character that ends s, or 0.
std::size_t white_space_before_end(std::string_view s) noexcept {
  // The match must fill the whole tail. For a text ending in " x" the two-byte tail gives length
  // 1, not 2, so the space before the x is not taken for the end.
  for (std::size_t n : {1u, 2u, 3u}) {
    if (s.size() >= n && white_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Returns a view into the caller's bytes, so the result must not outlive them. Text that is all
// white space comes back empty.
std::string_view trim(std::string_view s) noexcept {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kExpectedEntry = "expected <key id>:<hex>";
constexpr std::string_view kNotACurvePoint = "not a curve point";

}  // namespace

// The name is copied because getenv needs a terminating null that a string_view does not promise.
// The value is copied too, since a later change to the environment may invalidate the pointer.
EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Tries the environment, then the release value, then the development value; the first and last
// count only when overrides is true. With nothing found, the error carries the variable's name for
// ConfigError::describe.
vq::Result<std::string, MissingSetting> resolve_setting(bool overrides, std::string_view variable,
                                                        std::optional<std::string_view> release,
                                                        std::optional<std::string_view> development,
                                                        const EnvLookup& env) {
  if (overrides) {
    if (auto value = env(variable)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(value->data());
      // A value that is blank or not valid UTF-8 counts as unset and falls through to the next
      // source. trim only decides whether it is blank: the value returned keeps its surrounding
      // white space.
      if (vq::proto::is_valid_utf8({bytes, value->size()}) && !trim(*value).empty()) {
        return std::move(*value);
      }
    }
  }
  if (release) return std::string(*release);
  if (overrides && development) return std::string(*development);
  return vq::err(MissingSetting{std::string(variable)});
}

// Cuts one entry off the reader. Only an entry with no comma after it sets done_, so after a
// trailing comma one more, empty entry is read and fails with kExpectedEntry.
vq::Result<TrustedKey, KeyListError> next_trusted_key(KeyListReader& reader) {
  std::string_view entry;
  const auto comma = reader.rest_.find(',');
  if (comma == std::string_view::npos) {
    entry = reader.rest_;
    reader.rest_ = {};
    reader.done_ = true;
  } else {
    entry = reader.rest_.substr(0, comma);
    reader.rest_.remove_prefix(comma + 1);
  }
  entry = trim(entry);
  // The first colon splits the entry, so an id cannot contain one; a second colon lands in the hex
  // part and is rejected there.
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return vq::err(KeyListError{kExpectedEntry});
  const std::string_view id = entry.substr(0, colon);
  const std::string_view hex = entry.substr(colon + 1);
  if (id.empty()) return vq::err(KeyListError{"empty key id"});
  // size() counts bytes, so text with multi-byte characters could reach 64 by chance. The flag
  // makes it report the length error rather than "not hex".
  bool ascii = true;
  for (char c : hex) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (hex.size() != 64 || !ascii) return vq::err(KeyListError{"the key must be 64 hex digits"});
  TrustedKey key;
  key.key_id = std::string(id);
  // Two digits make one byte, the high one first: "a3" gives 10 * 16 + 3 = 163.
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return vq::err(KeyListError{"not hex"});
    key.public_key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// One bad entry fails the whole list. The count is checked after the parsing, so a malformed
// fourth entry reports its own error and not "at most three keys".
vq::Result<std::vector<TrustedKey>, KeyListError> parse_trusted_keys(std::string_view text) {
  std::vector<TrustedKey> keys;
  KeyListReader reader(text);
  while (!reader.done()) {
    auto key = next_trusted_key(reader);
    if (!key.ok()) return vq::err(key.error());
    keys.push_back(std::move(key).value());
  }
  if (keys.size() > 3) return vq::err(KeyListError{"at most three keys"});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Compares each id with those before it. A repeated id is refused even if both entries hold
    // the same key.
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[i].key_id == keys[j].key_id) return vq::err(KeyListError{"a key id is listed twice"});
    }
  }
  return keys;
}

// sodium_init returns 0 at first, 1 if it already ran and -1 on failure. The static runs it once,
// also with several threads, and if it failed every key is reported as invalid from then on.
bool is_ed25519_public_key(const std::array<std::uint8_t, 32>& bytes) noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready && crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

bool VerifyingKey::verify(std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature) const {
  if (signature.size() != 64 || !key_) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Ed25519 does its own hashing, so the digest is null and the message goes through the one-shot
  // EVP_DigestVerify. Comparing with 1 matters because OpenSSL may also return negative values for
  // errors.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The point is checked first because OpenSSL takes any 32 bytes as a raw Ed25519 public key.
vq::Result<VerifyingKey, std::string> next_verifying_key(const TrustedKey& key) {
  if (!is_ed25519_public_key(key.public_key)) {
    return vq::err("key " + key.key_id + ": " + std::string(kNotACurvePoint));
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(),
                                               key.public_key.size());
  if (pkey == nullptr) return vq::err("key " + key.key_id + ": " + std::string(kNotACurvePoint));
  VerifyingKey out;
  out.key_id_ = key.key_id;
  // The deleter frees the EVP_PKEY when the last copy of the pointer goes, so copies share one key
  // object.
  out.key_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return out;
}

// Gives all keys or none: the first one that fails ends the conversion with its message. An empty
// span gives an empty list, not an error.
vq::Result<std::vector<VerifyingKey>, std::string> verifying_keys(std::span<const TrustedKey> keys) {
  std::vector<VerifyingKey> out;
  for (const auto& key : keys) {
    auto verifying = next_verifying_key(key);
    if (!verifying.ok()) return vq::err(std::move(verifying).error());
    out.push_back(std::move(verifying).value());
  }
  return out;
}

// When no setting is missing, the error came from parsing the key list, the only other failure
// build_app_config reports; hence the fixed variable name.
std::string ConfigError::describe() const {
  if (missing) return "missing setting " + missing->variable;
  return "invalid " + std::string(kGrantKeyVariable) + ": " + std::string(key_error);
}

// With several settings missing, only the first in this order is reported. The grant keys have no
// development value, so they must come from the environment or the release values.
vq::Result<AppConfig, ConfigError> build_app_config(bool overrides, const ReleaseValues& release,
                                                    const EnvLookup& env) {
  auto api = resolve_setting(overrides, kApiUrlVariable, release.api_url, kDevelopmentApiUrl, env);
  if (!api.ok()) return vq::err(ConfigError{api.error(), {}});
  auto signal_url = resolve_setting(overrides, kSignalUrlVariable, release.signal_url, kDevelopmentSignalUrl, env);
  if (!signal_url.ok()) return vq::err(ConfigError{signal_url.error(), {}});
  auto keys_text = resolve_setting(overrides, kGrantKeyVariable, release.grant_keys, std::nullopt, env);
  if (!keys_text.ok()) return vq::err(ConfigError{keys_text.error(), {}});
  auto keys = parse_trusted_keys(keys_text.value());
  if (!keys.ok()) return vq::err(ConfigError{std::nullopt, keys.error().text});
  // Whether the keys are curve points is not checked here: a key that is not one fails the
  // session's verifying-key collection (`verifying_keys`), not the program's start-up.
  return AppConfig{std::move(api).value(), std::move(signal_url).value(), std::move(keys).value()};
}

// A macro that is not defined counts as 0 in #if, so a build that does not set it gets false.
bool overrides_enabled() noexcept {
#if VQ_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

// An empty macro becomes nullopt; as an empty string it would count as a release value and hide
// both the development value and the missing-setting error.
ReleaseValues built_in_release_values() {
  auto value = [](std::string_view v) -> std::optional<std::string_view> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  return ReleaseValues{value(VQ_RELEASE_API_URL), value(VQ_RELEASE_SIGNAL_URL), value(VQ_RELEASE_GRANT_KEY)};
}

// Absence is normal here, so there is no error and no fallback. As in resolve_setting, a blank
// value counts as unset and a usable one is returned untrimmed.
std::optional<std::string> development_ca_file(bool overrides, const EnvLookup& env) {
  if (!overrides) return std::nullopt;
  auto value = env(kDevelopmentCaVariable);
  if (!value || trim(*value).empty()) return std::nullopt;
  return value;
}

vq::Result<AppConfig, ConfigError> load_app_config() {
  return build_app_config(overrides_enabled(), built_in_release_values());
}

}  // namespace vq::app
