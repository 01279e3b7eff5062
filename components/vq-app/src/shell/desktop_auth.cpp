/*
 * Exposes sign-in, refresh, logout and legal pages as dispatcher commands and keeps the refresh
 * token in the credential store. An auth command first builds its request body from the arguments,
 * then hands a step to the blocking pool. The step takes the sign-in locks, posts to the API and,
 * on a final answer, moves the token out of the JSON into the store, so the caller receives the
 * session without it. Failures travel as AuthError values and become JSON when the command is
 * answered. A null success from refresh or logout means that nobody is signed in.
 */
#include "vq-app/shell/desktop_auth.hpp"

#include <utility>

#include "vq-app/shell/invoke_arguments.hpp"
#include "vq-app/shell/desktop_sso.hpp"

namespace vq::app::shell {

// Status 0 is used for failures with no HTTP answer behind them, such as "unreachable" or "busy".
nlohmann::json auth_error_to_json(const AuthError& error) {
  return {{"status", error.status}, {"error", error.code}};
}

// The server's code is taken when the body is an object with a text "error"; an array or a numeric
// error becomes "unknown_error". The HTTP status is kept either way, because credential_dead
// weighs both.
AuthError api_error_from_response(std::uint16_t status, const nlohmann::json& body) {
  if (body.is_object()) {
    const auto it = body.find("error");
    if (it != body.end() && it->is_string()) return AuthError{it->get<std::string>(), status};
  }
  return AuthError{"unknown_error", status};
}

// Callers take an empty result as "not signed in": refresh then answers null without contacting
// the server.
std::optional<std::string> read_stored_refresh_token(DesktopAuthConfig& config) {
  return config.services().store->read(config.target());
}

// 200 is the one accepted status, so a 204 is an error too. The returned body is not checked for
// shape, so callers must make sure it is an object before they look up keys.
AuthResult post_api_json(DesktopAuthConfig& config, std::string_view path, const nlohmann::json& body) {
  auto answer = config.services().post(path, body);
  if (!answer) return vq::err(AuthError{"unreachable", 0});
  if (answer->status != 200) return vq::err(api_error_from_response(answer->status, answer->body));
  return std::move(answer->body);
}

namespace {

// The answer without "refreshToken", and the token when it was a non-empty text.
std::pair<nlohmann::json, std::optional<std::string>> take_refresh_token(nlohmann::json answer) {
  std::optional<std::string> token;
  if (answer.is_object()) {
    const auto it = answer.find("refreshToken");
    if (it != answer.end()) {
      // The text is copied before the erase below, which invalidates the iterator.
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) token = it->get<std::string>();
      // Erased even when the value is empty or not text, so the key does not reach the caller in
      // any form.
      answer.erase(it);
    }
  }
  return {std::move(answer), std::move(token)};
}

// A missing key, a non-object answer and values such as 1 or "true" all count as false. Without
// the is_boolean test, get<bool> would throw on the text.
bool is_json_true(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return false;
  const auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Answers that say the stored credential is dead; everything else keeps it.
bool credential_dead(std::uint16_t status, const AuthError& error) {
  if (status == 400) return error.code == "invalid_token";
  // 403 with "no_membership" is dead, but 400 with the same code is not, and 500 with
  // "invalid_token" keeps the credential as well.
  if (status == 401 || status == 403) return error.code == "invalid_token" || error.code == "no_membership";
  return false;
}

}  // namespace

// The shared last step of the sign-in paths and of refresh. It expects to run inside
// with_sign_in_locks, since it replaces the stored token. An answer without a usable token is an
// error and leaves the store untouched.
AuthResult store_refresh_token(DesktopAuthConfig& config, nlohmann::json answer) {
  auto [session, token] = take_refresh_token(std::move(answer));
  if (!token) return vq::err(AuthError{"no_refresh_token", 502});
  // Written before the session is returned, so a caller gets no session whose token could not be
  // saved.
  const bool stored = config.services().store->write(config.target(), *token);
  std::fill(token->begin(), token->end(), '\0');
  if (!stored) return vq::err(AuthError{"store_failed", 0});
  return std::move(session);
}

// Runs work under the lock from acquire_lock and, unless lock_only is set, under the in-process
// mutex too. The order is the same on each path, so two calls cannot hold one lock each and wait
// for the other. Work should not call back in here, as it already holds the locks. Both are
// released after work has returned.
AuthResult with_sign_in_locks(DesktopAuthConfig& config, bool lock_only, const std::function<AuthResult()>& work) {
  const auto held = config.services().acquire_lock();
  // There is no retry here: the call ends as "busy" and work does not run.
  if (!held) return vq::err(AuthError{"busy", 0});
  if (lock_only) return work();
  std::lock_guard in_process(config.in_process());
  return work();
}

AuthResult run_auth_login(DesktopAuthConfig& config, const nlohmann::json& body) {
  return with_sign_in_locks(config, false, [&]() -> AuthResult {
    auto answer = post_api_json(config, "/auth/desktop/login", body);
    if (!answer.ok()) return answer;
    // Tested before storing, because an answer that still waits for the second factor may carry no
    // token and would then fail as "no_refresh_token". The store keeps what it had.
    if (is_json_true(answer.value(), "mfaRequired")) return answer;
    return store_refresh_token(config, std::move(answer.value()));
  });
}

AuthResult run_auth_login_mfa(DesktopAuthConfig& config, const nlohmann::json& body) {
  return with_sign_in_locks(config, false, [&]() -> AuthResult {
    auto answer = post_api_json(config, "/auth/desktop/login/mfa", body);
    if (!answer.ok()) return answer;
    return store_refresh_token(config, std::move(answer.value()));
  });
}

AuthResult run_sso_confirm(DesktopAuthConfig& config, const nlohmann::json& body) {
  return with_sign_in_locks(config, false, [&]() -> AuthResult {
    auto answer = post_api_json(config, "/auth/desktop/sso/confirm", body);
    if (!answer.ok()) return answer;
    return store_refresh_token(config, std::move(answer.value()));
  });
}

AuthResult run_sso_lookup(DesktopAuthConfig& config, const nlohmann::json& body) {
  // A lookup writes nothing to the store, so the outer lock is enough.
  return with_sign_in_locks(config, true, [&] { return post_api_json(config, "/auth/desktop/sso/lookup", body); });
}

// Gives the new session, null when there is no usable credential left, or an error that leaves the
// old token stored for a later try.
AuthResult run_auth_refresh(DesktopAuthConfig& config) {
  return with_sign_in_locks(config, false, [&]() -> AuthResult {
    auto token = read_stored_refresh_token(config);
    if (!token) return nlohmann::json(nullptr);
    // Posted directly and not through post_api_json, because the branches below need the raw
    // status next to the parsed error.
    auto answer = config.services().post("/auth/desktop/refresh", nlohmann::json{{"refreshToken", *token}});
    std::fill(token->begin(), token->end(), '\0');
    if (!answer) return vq::err(AuthError{"unreachable", 0});
    if (answer->status == 200) {
      auto stored = store_refresh_token(config, std::move(answer->body));
      if (!stored.ok() && stored.error().code == "store_failed") {
        // The old token was spent by the rotation: without the new one the technician is out.
        (void)config.services().store->remove(config.target());
        return nlohmann::json(nullptr);
      }
      // A 200 without a token also ends here, as "no_refresh_token", and does not remove the
      // stored one.
      return stored;
    }
    auto error = api_error_from_response(answer->status, answer->body);
    if (credential_dead(answer->status, error)) {
      (void)config.services().store->remove(config.target());
      return nlohmann::json(nullptr);
    }
    // A 500, for example, lands here: the failure may pass, so the stored token stays.
    return vq::err(std::move(error));
  });
}

AuthResult run_auth_logout(DesktopAuthConfig& config) {
  return with_sign_in_locks(config, false, [&]() -> AuthResult {
    // The server's reply to the logout is ignored. An unreachable server therefore does not stop
    // the local token from being removed, and the call still succeeds.
    if (auto token = read_stored_refresh_token(config)) {
      (void)config.services().post("/auth/desktop/logout", nlohmann::json{{"refreshToken", *token}});
      std::fill(token->begin(), token->end(), '\0');
    }
    (void)config.services().store->remove(config.target());
    return nlohmann::json(nullptr);
  });
}

namespace {

using Step = std::function<AuthResult(DesktopAuthConfig&, const nlohmann::json&)>;

struct Field {
  const char* key;
  bool optional;
};

// Builds the request body from the arguments: the keys in order, a null optional left out.
std::optional<nlohmann::json> request_body(Invoke& invoke, const std::vector<Field>& fields) {
  const auto args = arguments_of(invoke);
  if (!args) return std::nullopt;
  nlohmann::json body = nlohmann::json::object();
  for (const auto& f : fields) {
    // Every value is text; a null optional one leaves its key out.
    const auto v = argument_of<std::optional<std::string>>(*args, f.key, invoke);
    // There are two levels of optional: an empty outer one means the argument could not be read,
    // an empty inner one means it was null. With "organizationId" null, the login body holds just
    // "email" and "password".
    if (!v) return std::nullopt;
    if (*v) {
      body[f.key] = **v;
    } else if (!f.optional) {
      invoke.resolver.reject(std::string(R"(command ")") + invoke.command + R"(": argument ")" + f.key + R"(" is missing)");
      return std::nullopt;
    }
  }
  return body;
}

void answer(const Resolver& resolver, AuthResult result, bool null_on_success = false) {
  if (!result.ok()) {
    resolver.reject(auth_error_to_json(result.error()));
  } else {
    resolver.resolve(null_on_success ? nlohmann::json(nullptr) : std::move(result.value()));
  }
}

}  // namespace

void install_auth_commands(CommandDispatcher& dispatcher, AuthCommandServices services) {
  // Each command body shares ownership of the services, so they outlive this function.
  auto s = std::make_shared<AuthCommandServices>(std::move(services));
  // A step on the blocking pool; "not_configured" without a configuration, "unknown_error"
  // when the step itself fails.
  auto command = [s](std::initializer_list<Field> fields, Step step, bool null_on_success = false) {
    // An initializer_list does not own its elements; the copy keeps the fields valid for calls
    // made after installation.
    std::vector<Field> kept(fields);
    return [s, kept, step, null_on_success](Invoke invoke) {
      auto body = request_body(invoke, kept);
      if (!body) return;
      // Asked for on each call, so a configuration that appears later is picked up. The job
      // captures it and keeps using the same one to its end.
      auto config = s->config ? s->config() : nullptr;
      if (!config) {
        invoke.resolver.reject(auth_error_to_json(AuthError{"not_configured", 0}));
        return;
      }
      s->spawn_blocking([config, step, body = std::move(*body), resolver = invoke.resolver, null_on_success] {
        AuthResult result = vq::err(AuthError{"unknown_error", 0});
        // A step may throw, for instance on a JSON access. Catching it here means the call still
        // gets an answer.
        try {
          result = step(*config, body);
        } catch (...) {
          result = vq::err(AuthError{"unknown_error", 0});
        }
        answer(resolver, std::move(result), null_on_success);
      });
    };
  };
  // An offer fetched with one sign-in never outlives it.
  auto changing = [s](Step step) -> Step {
    return [s, step](DesktopAuthConfig& c, const nlohmann::json& body) {
      // Runs before the step, and so before any lock is taken, whether or not the step then
      // succeeds.
      if (s->before_sign_in_change) s->before_sign_in_change();
      return step(c, body);
    };
  };
  (void)dispatcher.set_body("auth_login", command({{"email", false}, {"password", false}, {"organizationId", true}},
                                                  changing(run_auth_login)));
  (void)dispatcher.set_body("auth_login_mfa", command({{"mfaToken", false}, {"code", true}, {"recoveryCode", true}},
                                                      run_auth_login_mfa));
  (void)dispatcher.set_body("auth_refresh", command({}, [](DesktopAuthConfig& c, const nlohmann::json&) {
                              return run_auth_refresh(c);
                            }));
  (void)dispatcher.set_body("auth_logout", command({}, changing([](DesktopAuthConfig& c, const nlohmann::json&) {
                              return run_auth_logout(c);
                            }), true));
  (void)dispatcher.set_body("auth_sso_lookup", command({{"email", false}}, run_sso_lookup));
  (void)dispatcher.set_body("auth_sso_confirm", command({{"confirmToken", false}, {"password", false}}, run_sso_confirm));
  (void)dispatcher.set_body("auth_sso", command({{"email", false}}, [](DesktopAuthConfig& c, const nlohmann::json& body) {
                              auto callback = run_sso_start(c, body.at("email").get<std::string>());
                              if (!callback.ok()) return AuthResult(vq::err(callback.error()));
                              return run_sso_finish(c, callback.value());
                            }));
  (void)dispatcher.set_body("open_legal", [s](Invoke invoke) {
    const auto args = arguments_of(invoke);
    const auto doc = args ? argument_of<std::string>(*args, "doc", invoke) : std::nullopt;
    if (!doc) return;
    // Only these two words can become part of the path below.
    if (*doc != "terms" && *doc != "privacy") {
      invoke.resolver.reject(R"(command "open_legal": argument "doc" must be "terms" or "privacy")");
      return;
    }
    std::string site = s->public_site;
    while (!site.empty() && site.back() == '/') site.pop_back();
    const std::string url = site + "/legal/" + *doc + "/";
    if (s->open_browser && s->open_browser(url)) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(nullptr);
    }
  });
}

}  // namespace vq::app::shell
