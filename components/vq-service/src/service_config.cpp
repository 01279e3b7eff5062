/*
 * Settles each setting from the first source that has one: the environment, the built-in value,
 * then a development default, where the first and the last count only with overrides on.
 * load_service_config hands the build switch, the built-in values and an environment lookup to
 * resolve_service_config, which stops at the first error. The lookup is passed in as a function,
 * so the same rules run on other values than the process's own. The grant keys go through one more
 * step, which splits and checks them.
 */
#include "service_config.hpp"

#include <cstdlib>

#include "small_text.hpp"

namespace vq::service {
namespace {

constexpr std::string_view kDevelopmentApiUrl = "http://127.0.0.1:8080";
constexpr std::string_view kDevelopmentSignalUrl = "ws://127.0.0.1:8080/signal";

bool blank(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  return true;
}

// A blank variable counts as unset: with overrides on, "  " falls through to the built-in value. A
// value that is taken from the environment is returned as it stands, not trimmed.
Result<std::string, std::string> resolve(bool overrides, std::string_view variable,
                                         std::optional<std::string_view> built_in,
                                         std::optional<std::string_view> development, const EnvLookup& env) {
  if (overrides) {
    if (auto v = env(variable); v && !blank(*v)) return *v;
  }
  if (built_in && !built_in->empty()) return std::string(*built_in);
  if (overrides && development) return std::string(*development);
  return err("missing setting " + std::string(variable));
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Blanks around an entry are dropped: "a:<hex>, b:<hex>" gives two keys. Empty text or a trailing
// comma leaves an entry without a colon, which is an error.
Result<std::vector<std::string>, std::string> parse_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::vector<std::string_view> ids;
  for (;;) {
    const auto comma = text.find(',');
    const auto entry = trim_white(text.substr(0, comma));
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) return err(std::string("expected <key id>:<hex>"));
    if (colon == 0) return err(std::string("empty key id"));
    const auto key = entry.substr(colon + 1);
    if (key.size() != 64) return err(std::string("the key must be 64 hex digits"));
    if (!hex64(key)) return err(std::string("not hex"));
    if (keys.size() == 3) return err(std::string("at most three keys"));
    // The ids are views into the caller's text, which outlives the loop; they are compared with
    // case.
    for (auto id : ids)
      if (id == entry.substr(0, colon)) return err(std::string("a key id is listed twice"));
    ids.push_back(entry.substr(0, colon));
    keys.emplace_back(entry);
    // Must come before the step past the comma: npos + 1 wraps to 0, and the last entry would be
    // read again.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because getenv needs a terminated string and a view need not have one.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool service_overrides_enabled() noexcept {
#if VQ_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

BuiltInSettings built_in_settings() {
  BuiltInSettings s;
  if (std::string_view(VQ_RELEASE_API_URL).size() > 0) s.api_url = VQ_RELEASE_API_URL;
  if (std::string_view(VQ_RELEASE_SIGNAL_URL).size() > 0) s.signal_url = VQ_RELEASE_SIGNAL_URL;
  if (std::string_view(VQ_RELEASE_GRANT_KEY).size() > 0) s.grant_keys = VQ_RELEASE_GRANT_KEY;
  return s;
}

Result<ServiceConfig, std::string> resolve_service_config(bool overrides, const BuiltInSettings& built_in,
                                                          const EnvLookup& env) {
  ServiceConfig out;
  auto api = resolve(overrides, "VQ_API_URL", built_in.api_url, kDevelopmentApiUrl, env);
  if (!api.ok()) return err(api.error());
  auto signal_url = resolve(overrides, "VQ_SIGNAL_URL", built_in.signal_url, kDevelopmentSignalUrl, env);
  if (!signal_url.ok()) return err(signal_url.error());
  // No development default here: without a built-in key or an override, loading fails with
  // "missing setting VQ_GRANT_KEY".
  auto keys_text = resolve(overrides, "VQ_GRANT_KEY", built_in.grant_keys, std::nullopt, env);
  if (!keys_text.ok()) return err(keys_text.error());
  auto keys = parse_keys(*keys_text);
  if (!keys.ok()) return err(keys.error());
  return ServiceConfig{std::move(*api), std::move(*signal_url), std::move(*keys)};
}

Result<ServiceConfig, std::string> load_service_config() {
  return resolve_service_config(service_overrides_enabled(), built_in_settings(), process_environment());
}

std::optional<std::string> development_setting(std::string_view name, const EnvLookup& env) {
  if (!service_overrides_enabled()) return std::nullopt;
  auto v = env(name);
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

}  // namespace vq::service
