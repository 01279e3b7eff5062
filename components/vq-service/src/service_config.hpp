// The service's three settings: the API base URL, the signalling URL and the trusted grant
// keys. Built in; a development build lets VQ_API_URL, VQ_SIGNAL_URL and VQ_GRANT_KEY
// override them, a shipped build never does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::service {

struct ServiceConfig {
  std::string api_url;
  std::string signal_url;
  std::vector<std::string> grant_keys;  // "<key id>:<64 hex digits>", one to three, ids unique
};

struct BuiltInSettings {
  std::optional<std::string_view> api_url, signal_url, grant_keys;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// The overrides switch of this build: on only in development builds.
bool service_overrides_enabled() noexcept;
BuiltInSettings built_in_settings();

Result<ServiceConfig, std::string> resolve_service_config(bool overrides, const BuiltInSettings& built_in,
                                                          const EnvLookup& env);
Result<ServiceConfig, std::string> load_service_config();

// Development settings of the service (read only when overrides are on): where its data
// folder, serving file and stand-in service manager live, so tests run without touching the
// machine's own.
std::optional<std::string> development_setting(std::string_view name, const EnvLookup& env = process_environment());

}  // namespace vq::service
