// The technician's sign-in inside the desktop app. The console page signs in through these
// commands; the app talks to the organization API's desktop sign-in calls, keeps the refresh
// token in the credential store and hands the page only the session with its short-lived
// access token. Every step runs under the sign-in lock of all processes and the app's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-app/shell/credential_store.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-core/result.hpp"

namespace vq::app::shell {

struct AuthError {
  std::string code;
  std::uint16_t status = 0;  // 0: no HTTP answer
  bool operator==(const AuthError&) const = default;
};
// {"status": number, "error": code}
nlohmann::json auth_error_to_json(const AuthError& error);

// An answer of the API: its status and JSON body (null when empty or not JSON).
struct ApiAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

inline constexpr std::string_view kCredentialTargetPrefix = "Velmarquin/desktop-session/";

// What the sign-in steps use; every member is set by the app (or a test).
struct DesktopAuthServices {
  // POSTs a JSON body to the API base URL + path without an access token; nothing when no
  // answer came (name resolution, connection, TLS, time-out, URL policy). Blocks.
  std::function<std::optional<ApiAnswer>(std::string_view path, const nlohmann::json& body)> post;
  std::shared_ptr<CredentialStore> store;
  // The sign-in lock of all processes; nullptr when it was not had within 15 s.
  std::function<std::shared_ptr<void>()> acquire_lock;
  // Opens an https address in the user's browser (single sign-on); false on failure.
  std::function<bool(std::string_view url)> open_browser;
};

// Made once by the app's setup, and only when an API base URL is configured.
class DesktopAuthConfig {
 public:
  DesktopAuthConfig(std::string api_url, DesktopAuthServices services)
      : target_(std::string(kCredentialTargetPrefix) + api_url), api_url_(std::move(api_url)),
        services_(std::move(services)) {}

  const std::string& target() const noexcept { return target_; }
  const std::string& api_url() const noexcept { return api_url_; }
  const DesktopAuthServices& services() const noexcept { return services_; }
  std::mutex& in_process() noexcept { return in_process_; }

 private:
  std::string target_;
  std::string api_url_;
  DesktopAuthServices services_;
  std::mutex in_process_;
};

using AuthResult = vq::Result<nlohmann::json, AuthError>;

// The blocking steps (each takes the locks itself).
AuthResult run_auth_login(DesktopAuthConfig& config, const nlohmann::json& body);
AuthResult run_auth_login_mfa(DesktopAuthConfig& config, const nlohmann::json& body);
AuthResult run_auth_refresh(DesktopAuthConfig& config);
AuthResult run_auth_logout(DesktopAuthConfig& config);
AuthResult run_sso_lookup(DesktopAuthConfig& config, const nlohmann::json& body);
AuthResult run_sso_confirm(DesktopAuthConfig& config, const nlohmann::json& body);

// Shared with single sign-on.
std::optional<std::string> read_stored_refresh_token(DesktopAuthConfig& config);
AuthResult post_api_json(DesktopAuthConfig& config, std::string_view path, const nlohmann::json& body);
AuthError api_error_from_response(std::uint16_t status, const nlohmann::json& body);
// The answer without "refreshToken", stored; "no_refresh_token" (502) or "store_failed" (0).
AuthResult store_refresh_token(DesktopAuthConfig& config, nlohmann::json answer);

// Runs `work` under the sign-in lock of all processes and, unless `lock_only`, the app's own
// lock; "busy" when the first was not had.
AuthResult with_sign_in_locks(DesktopAuthConfig& config, bool lock_only, const std::function<AuthResult()>& work);

struct AuthCommandServices {
  // The sign-in configuration; nullptr: "not_configured".
  std::function<std::shared_ptr<DesktopAuthConfig>()> config;
  // Runs blocking work off the command threads (a sign-on waits up to 300 s).
  std::function<void(std::function<void()>)> spawn_blocking;
  // Opens an https page in the user's browser (open_legal).
  std::function<bool(std::string_view url)> open_browser;
  std::string public_site;  // "https://host": where the legal pages are
  // Called before auth_login and auth_logout sign in or out (the this-computer offer goes).
  std::function<void()> before_sign_in_change;
};

// Installs auth_login, auth_login_mfa, auth_refresh, auth_logout, auth_sso_lookup,
// auth_sso_confirm, auth_sso and open_legal.
void install_auth_commands(CommandDispatcher& dispatcher, AuthCommandServices services);

}  // namespace vq::app::shell
