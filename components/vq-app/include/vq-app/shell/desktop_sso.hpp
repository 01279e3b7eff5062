// Single sign-on of the technician inside the desktop app: the identity provider's page opens
// in the user's browser, which comes back to a one-shot listener on 127.0.0.1. The code is
// bound to the app by a PKCE S256 verifier and to the attempt by a random app state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vq-app/shell/desktop_auth.hpp"

namespace vq::app::shell {

inline constexpr std::chrono::seconds kSsoWait{300};

struct SsoCallback {
  std::string code;
  std::string verifier;
  std::optional<std::string> snapshot;  // the stored refresh token when the attempt began
};

// 32 random bytes in base64url without padding (43 characters); nothing when the system's
// random generator failed.
std::optional<std::string> random_token_b64();
// base64url (no padding) of SHA-256 over the verifier's text.
std::string pkce_challenge(std::string_view verifier);
// The first value of `key` in a query ("a=1&b=2") that is 1 to 128 of A-Z a-z 0-9 - _;
// values are not percent-decoded.
std::optional<std::string> split_query(std::string_view query, std::string_view key);

// Bytes the listener sends back.
std::string_view sso_done_reply();
std::string_view sso_not_found_reply();

// Without the sign-in locks: the listener, the start call, the browser and the wait for the
// callback (at most `wait`).
vq::Result<SsoCallback, AuthError> run_sso_start(DesktopAuthConfig& config, const std::string& email,
                                                 std::chrono::milliseconds wait = kSsoWait);
// Under the sign-in locks: the finish call and the stored token.
AuthResult run_sso_finish(DesktopAuthConfig& config, const SsoCallback& callback);

}  // namespace vq::app::shell
