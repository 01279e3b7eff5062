// The technician's sign-in commands with a scripted API, a credential store in memory and a
// sign-in lock that can be held by "another process".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "runtime_folder.hpp"
#include "vq-app/shell/desktop_auth.hpp"
#include "vq-app/shell/sign_in_lock.hpp"

namespace vq::app::shell {
namespace {

using nlohmann::json;

// Credential store that keeps its secrets in a map. Reads hide values that are not valid UTF-8, so
// a damaged secret looks the same as a missing one.
struct MemoryStore : CredentialStore {
  // std::less<> makes the lookup transparent: find takes the string_view as it is, while erase and
  // operator[] still get a std::string built for them.
  std::map<std::string, std::string, std::less<>> items;
  // Makes write fail without touching items. Reads and removals still work, so a test can fail a
  // save and then see whether the old secret was kept or removed.
  bool refuse_writes = false;
  std::optional<std::string> read(std::string_view target) override {
    const auto it = items.find(target);
    if (it == items.end() || !valid_utf8(it->second)) return std::nullopt;
    return it->second;
  }
  bool write(std::string_view target, std::string_view secret) override {
    if (refuse_writes) return false;
    items[std::string(target)] = std::string(secret);
    return true;
  }
  // Removing a target that is not there also counts as success, so the result says nothing about
  // whether a secret existed.
  bool remove(std::string_view target) override {
    items.erase(std::string(target));
    return true;
  }
};

struct Request {
  std::string path;
  json body;
};

// Fixture for run_auth_* without a network. Each post takes one scripted answer from the front of
// the queue and logs what was sent. The store and the lock flag are shared with the services, so a
// test can change them between two calls on the same config.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopAuthServices s;
    s.post = [this](std::string_view path, const json& body) -> std::optional<ApiAnswer> {
      // The request is logged before the queue is looked at, so a call that ends as unreachable
      // still shows up in requests.
      requests.push_back({std::string(path), body});
      if (answers.empty()) return std::nullopt;  // unreachable
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    s.store = store;
    // A null pointer means somebody else holds the lock. On success the pointed-to value does not
    // matter: holding the pointer is holding the lock.
    s.acquire_lock = [this]() -> std::shared_ptr<void> {
      if (busy) return nullptr;
      return std::make_shared<int>(0);
    };
    config = std::make_shared<DesktopAuthConfig>("https://help.example.test/api", s);
  }
  // operator[] creates an empty entry when there is none, so reading through stored() makes
  // has_stored() true from then on. Check for absence with has_stored().
  std::string& stored() { return store->items[config->target()]; }
  bool has_stored() const { return store->items.contains(config->target()); }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<DesktopAuthConfig> config;
  // An entry that is itself nullopt has the same effect as an empty queue: the server counts as
  // unreachable for that call.
  std::deque<std::optional<ApiAnswer>> answers;
  std::vector<Request> requests;
  bool busy = false;
};

// A full session as the server sends it. The refresh token belongs in the store only, so the tests
// check that it is gone from what the caller gets.
json session_with(std::string token) {
  return {{"accessToken", "at"}, {"user", {{"id", "u1"}}}, {"refreshToken", std::move(token)}};
}

// The target ends in the full API address, so a session saved for one server is not found when the
// app is set up for another.
TEST_F(SignIn, CredentialTargetNamesTheApiUrl) {
  EXPECT_EQ(config->target(), "Velmarquin/desktop-session/https://help.example.test/api");
}

// JSON null inside an ok result means "signed out". It is not an error, and with no token to send
// there is no reason to ask the server.
TEST_F(SignIn, RefreshWithoutCredentialIsSignedOutWithoutRequest) {
  auto r = run_auth_refresh(*config);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nullptr);
  EXPECT_TRUE(requests.empty());
}

// The error code counts, not just the status: a 401 with invalid_token drops the credential, a 401
// with rate_limited keeps it. When the credential is dropped the refresh resolves to null; when it
// is kept the caller gets an error and can try again later.
TEST_F(SignIn, RefreshAnswersDecideWhetherTheCredentialStays) {
  struct Case {
    const char* name;
    std::optional<ApiAnswer> answer;
    bool kept;            // the old credential stays
    json resolved;        // when it resolves
    std::optional<AuthError> error;
  };
  const std::vector<Case> cases = {
      {"no token in a 200", ApiAnswer{200, {{"accessToken", "at"}}}, true, nullptr, AuthError{"no_refresh_token", 502}},
      {"401 invalid_token", ApiAnswer{401, {{"error", "invalid_token"}}}, false, nullptr, std::nullopt},
      {"401 other code", ApiAnswer{401, {{"error", "rate_limited"}}}, true, nullptr, AuthError{"rate_limited", 401}},
      {"403 no_membership", ApiAnswer{403, {{"error", "no_membership"}}}, false, nullptr, std::nullopt},
      {"400 invalid_token", ApiAnswer{400, {{"error", "invalid_token"}}}, false, nullptr, std::nullopt},
      // A request the server could not read says nothing about the credential.
      {"400 bad_request", ApiAnswer{400, {{"error", "bad_request"}}}, true, nullptr, AuthError{"bad_request", 400}},
      {"400 without body", ApiAnswer{400, nullptr}, true, nullptr, AuthError{"unknown_error", 400}},
      {"503 without body", ApiAnswer{503, nullptr}, true, nullptr, AuthError{"unknown_error", 503}},
      {"no answer", std::nullopt, true, nullptr, AuthError{"unreachable", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each row, because the row before may have removed the credential.
    stored() = "old-token";
    answers = {c.answer};
    requests.clear();
    auto r = run_auth_refresh(*config);
    // Exactly one request also shows that a failed refresh is not retried. It has to be an ASSERT,
    // since the next lines index into requests.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/auth/desktop/refresh");
    // The extra parentheses keep the macro from splitting the braced JSON at its commas.
    EXPECT_EQ(requests[0].body, (json{{"refreshToken", "old-token"}}));
    EXPECT_EQ(has_stored(), c.kept);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), c.resolved);
    }
  }
}

// A refresh spends the stored token and gets a new one, which has to replace the old one in the
// store before the session is handed on without it.
TEST_F(SignIn, RefreshRotatesTheStoredToken) {
  stored() = "old-token";
  answers = {ApiAnswer{200, session_with("new-token")}};
  auto r = run_auth_refresh(*config);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().contains("refreshToken"));
  EXPECT_EQ(r.value()["accessToken"], "at");
  EXPECT_EQ(stored(), "new-token");

  // The new token cannot be stored: the old one was spent, so the technician is signed out.
  answers = {ApiAnswer{200, session_with("newer-token")}};
  // Only writes fail from here on. The refresh can still remove new-token, which it has just sent,
  // and it then resolves to null instead of reporting an error.
  store->refuse_writes = true;
  auto out = run_auth_refresh(*config);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), nullptr);
  EXPECT_FALSE(has_stored());
}

// Goes through the login outcomes in order on one store, so each step starts from what the step
// before left: nothing stored, then t1, then t1 again after a failed write.
TEST_F(SignIn, LoginStoresTheTokenOrPassesTheSecondFactorOn) {
  const json mfa = {{"mfaRequired", true}, {"mfaToken", "m1"}, {"methods", {"totp"}}};
  answers = {ApiAnswer{200, mfa}};
  auto r = run_auth_login(*config, {{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_TRUE(r.ok());
  // A second-factor answer is handed on unchanged and stores nothing, because the sign-in is not
  // complete yet.
  EXPECT_EQ(r.value(), mfa);
  EXPECT_FALSE(has_stored());
  EXPECT_EQ(requests.back().path, "/auth/desktop/login");

  // "true" as text is no second-factor answer: a session without a token.
  answers = {ApiAnswer{200, {{"mfaRequired", "true"}, {"mfaToken", "m1"}}}};
  r = run_auth_login(*config, {{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_FALSE(r.ok());
  // The server said 200, but a session without a refresh token cannot be kept. It is reported as
  // 502, a bad answer from the server, and not with the status received.
  EXPECT_EQ(r.error(), (AuthError{"no_refresh_token", 502}));

  answers = {ApiAnswer{200, session_with("t1")}};
  r = run_auth_login(*config, {{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().contains("refreshToken"));
  EXPECT_EQ(stored(), "t1");

  // A login whose token cannot be stored keeps what was stored before.
  store->refuse_writes = true;
  answers = {ApiAnswer{200, session_with("t2")}};
  r = run_auth_login(*config, {{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_FALSE(r.ok());
  // Status 0 marks a failure that did not come from a server answer, as with unreachable and busy.
  EXPECT_EQ(r.error(), (AuthError{"store_failed", 0}));
  // Different from a refresh whose write fails, which leaves nothing stored: here the earlier
  // sign-in survives.
  EXPECT_EQ(stored(), "t1");

  answers = {ApiAnswer{401, {{"error", "invalid_credentials"}}}};
  // Writes are still refused at this point. That has no effect, since a 401 brings no token to
  // store and its own code and status are passed on.
  r = run_auth_login(*config, {{"email", "a@b.c"}, {"password", "no"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AuthError{"invalid_credentials", 401}));
}

// Signing out has to work offline. The token is sent so that the server can end the session, but
// the local copy goes whatever comes back.
TEST_F(SignIn, LogoutForgetsTheCredentialEvenWhenTheServerIsAway) {
  stored() = "t1";
  auto r = run_auth_logout(*config);  // no answer
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(requests.back().path, "/auth/desktop/logout");
  EXPECT_EQ(requests.back().body, (json{{"refreshToken", "t1"}}));
  EXPECT_FALSE(has_stored());
  requests.clear();
  // With nothing stored a second logout succeeds without a request, so repeating it does no harm.
  EXPECT_TRUE(run_auth_logout(*config).ok());
  EXPECT_TRUE(requests.empty());
}

// The lock is taken before anything else: no request goes out and the stored token stays as it
// was. Two processes refreshing at once could otherwise both spend the same token.
TEST_F(SignIn, EveryStepIsBusyWhileAnotherProcessHoldsTheLock) {
  busy = true;
  stored() = "t1";
  // All four calls finish while the list is being built, before the first check. The empty bodies
  // do not matter, because the lock is refused first.
  for (auto r : {run_auth_refresh(*config), run_auth_logout(*config), run_auth_login(*config, json::object()),
                 run_sso_lookup(*config, json::object())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (AuthError{"busy", 0}));
  }
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(stored(), "t1");
}

// The commands as the console calls them.
class SignInCommands : public SignIn {
 protected:
  // Starts with a value that the tests do not expect from a command, so one that never answers
  // shows up as "unanswered" when values are compared.
  struct Answer {
    bool ok = false;
    json value = "unanswered";
  };
  // Sends one command through the dispatcher and returns its answer. This works only because both
  // the dispatcher's spawn and spawn_blocking run their work at once.
  Answer call(std::string command, std::string args, std::string window = "technician") {
    Answer a;
    // The resolver writes to the local variable a by reference. If work were put off to another
    // thread or a later turn, it would write to a after this function had returned.
    Resolver resolver([&](bool ok, json value) {
      a.ok = ok;
      a.value = std::move(value);
    });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{std::move(command), std::move(args), std::move(window), resolver}));
    return a;
  }
  // With configured false the config service gives null, which is how the commands learn that
  // there is no API address to talk to.
  void install(bool configured) {
    AuthCommandServices s;
    s.config = [this, configured] { return configured ? config : nullptr; };
    s.spawn_blocking = [](std::function<void()> work) { work(); };
    s.open_browser = [this](std::string_view url) {
      opened.emplace_back(url);
      return true;
    };
    s.public_site = "https://velmarquin.example/";
    // Counts the announcements, so a test can tell a sign-in or sign-out from a refresh.
    s.before_sign_in_change = [this] { ++sign_in_changes; };
    install_auth_commands(dispatcher, std::move(s));
  }
  CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
  std::vector<std::string> opened;
  int sign_in_changes = 0;
};

// Follows the counter: login raises it to 1, the refresh leaves it at 1, and logout raises it to
// 2. Logout succeeds although no answer is queued for it.
TEST_F(SignInCommands, SigningInOrOutIsAnnouncedFirst) {
  install(true);
  answers = {ApiAnswer{200, session_with("t1")}};
  EXPECT_TRUE(call("auth_login", R"({"email":"a@b.c","password":"pw"})").ok);
  EXPECT_EQ(sign_in_changes, 1);
  answers = {ApiAnswer{200, session_with("t2")}};
  EXPECT_TRUE(call("auth_refresh", "{}").ok);
  EXPECT_EQ(sign_in_changes, 1);  // a refresh keeps the same sign-in
  EXPECT_TRUE(call("auth_logout", "{}").ok);
  EXPECT_EQ(sign_in_changes, 2);
}

TEST_F(SignInCommands, WithoutConfigurationEveryCommandIsNotConfigured) {
  install(false);
  const json error = {{"status", 0}, {"error", "not_configured"}};
  // The arguments are complete for each command, so the refusal can only come from the missing
  // configuration and not from a failed argument check.
  for (auto [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"auth_refresh", "{}"}, {"auth_logout", "{}"}, {"auth_login", R"({"email":"a","password":"b"})"},
           {"auth_login_mfa", R"({"mfaToken":"m"})"}, {"auth_sso_lookup", R"({"email":"a"})"},
           {"auth_sso_confirm", R"({"confirmToken":"c","password":"p"})"}, {"auth_sso", R"({"email":"a"})"}}) {
    SCOPED_TRACE(command);
    auto a = call(command, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, error);
  }
  EXPECT_TRUE(requests.empty());
}

// Optional arguments given as null are left out of the request body instead of being sent as null,
// so the server sees only what was really given.
TEST_F(SignInCommands, BodiesCarryGivenArgumentsOnly) {
  install(true);
  answers = {ApiAnswer{200, session_with("t1")}};
  auto a = call("auth_login", R"({"email":"a@b.c","password":"pw","organizationId":null})");
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.value.contains("refreshToken"));
  EXPECT_EQ(requests.back().body, (json{{"email", "a@b.c"}, {"password", "pw"}}));

  answers = {ApiAnswer{200, session_with("t2")}};
  a = call("auth_login_mfa", R"({"mfaToken":"m","code":null,"recoveryCode":"r-1"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(requests.back().path, "/auth/desktop/login/mfa");
  // The null code is dropped and recoveryCode stays, which leaves two fields out of the three
  // passed in.
  EXPECT_EQ(requests.back().body, (json{{"mfaToken", "m"}, {"recoveryCode", "r-1"}}));

  answers = {ApiAnswer{401, {{"error", "invalid_code"}}}};
  a = call("auth_sso_confirm", R"({"confirmToken":"c","password":"p"})");
  EXPECT_FALSE(a.ok);
  // An AuthError reaches the console as an object with status and error, here 401 and
  // invalid_code.
  EXPECT_EQ(a.value, (json{{"status", 401}, {"error", "invalid_code"}}));

  // A missing argument is refused before any request.
  requests.clear();
  a = call("auth_login", R"({"email":"a@b.c"})");
  EXPECT_FALSE(a.ok);
  // Argument errors are plain strings while sign-in errors are objects, so the caller can tell a
  // wrong call from a refused sign-in.
  EXPECT_TRUE(a.value.is_string());
  EXPECT_TRUE(requests.empty());

  a = call("auth_logout", "{}");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
}

// The legal pages open without a configured API. The doc value is matched against known names and
// not pasted into the URL, so "../admin" is refused and opens nothing.
TEST_F(SignInCommands, OpenLegalOpensOnlyTheTwoPages) {
  install(false);
  EXPECT_TRUE(call("open_legal", R"({"doc":"terms"})").ok);
  EXPECT_TRUE(call("open_legal", R"({"doc":"privacy"})").ok);
  EXPECT_FALSE(call("open_legal", R"({"doc":"../admin"})").ok);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://velmarquin.example/legal/terms/",
                                              "https://velmarquin.example/legal/privacy/"}));
}

TEST(CredentialFile, KeepsTokensInAPrivateFile) {
  testing::RuntimeFolder folder;
  // The velmarquin folder is not created here: the first write has to make it, with the mode
  // checked below.
  const auto file = std::filesystem::path(folder.path()) / "velmarquin" / "credentials.json";
  auto store = file_credential_store(file);
  EXPECT_EQ(store->read("a"), std::nullopt);
  EXPECT_TRUE(store->write("a", "token-a"));
  EXPECT_TRUE(store->write("b", "token-b"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits. What is left must be read and write for the owner only,
  // and 0700 for the folder around it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Found again by a new store over the same file (a restart of the app).
  auto again = file_credential_store(file);
  EXPECT_EQ(again->read("a"), "token-a");
  // Removing one target must leave the others in the same file alone, so b is still readable
  // afterwards.
  EXPECT_TRUE(again->remove("a"));
  EXPECT_EQ(again->read("a"), std::nullopt);
  EXPECT_EQ(again->read("b"), "token-b");
  EXPECT_FALSE(again->write("c", "\xff\xfe"));  // not UTF-8: not a token
  EXPECT_EQ(again->read("c"), std::nullopt);
}

// The lock must hold between two acquires in one process as well. A lock owned by the process as a
// whole, such as a classic fcntl record lock, would let the second acquire through.
TEST(SignInLock, OneHolderAtATimeAcrossDescriptors) {
  testing::RuntimeFolder folder;
  ::chmod(folder.path().c_str(), 0700);
  auto first = acquire_sign_in_lock(folder.path(), std::chrono::milliseconds(0));
  ASSERT_NE(first, nullptr);
  struct stat st{};
  ASSERT_EQ(::stat((folder.path() + "/velmarquin/technician-auth.lock").c_str(), &st), 0);
  // Waits up to 120 ms for the holder and then gives up with null. The lock is still held by first
  // at this point.
  EXPECT_EQ(acquire_sign_in_lock(folder.path(), std::chrono::milliseconds(120)), nullptr);
  // Lets go after 100 ms while the main thread is already waiting with a limit of 5 s, so the
  // acquire below has to notice the release during its wait.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
  });
  // The acquired lock is a temporary and is released at the end of this statement. The null at the
  // end of the test is therefore due to the folder's mode and not to a lock still held.
  EXPECT_NE(acquire_sign_in_lock(folder.path(), std::chrono::milliseconds(5000)), nullptr);
  release.join();
  // A runtime folder open to others is not used.
  ::chmod(folder.path().c_str(), 0755);
  EXPECT_EQ(acquire_sign_in_lock(folder.path(), std::chrono::milliseconds(0)), nullptr);
}

// Without a runtime folder (XDG_RUNTIME_DIR unset) signing in still works: the lock is taken in
// the app's data folder, and still one holder at a time.
TEST(SignInLock, WithoutARuntimeFolderTheDataFolderHoldsIt) {
  testing::RuntimeFolder home;
  // Copies the value into a string, because a pointer from getenv may become invalid when the
  // variable is changed. nullopt records that the variable was not set at all.
  const auto keep = [](const char* name) { const char* v = std::getenv(name); return v ? std::optional<std::string>(v) : std::nullopt; };
  const auto runtime = keep("XDG_RUNTIME_DIR"), data = keep("XDG_DATA_HOME"), old_home = keep("HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  auto first = acquire_sign_in_lock(std::nullopt, std::chrono::milliseconds(0));
  // Results are only collected here and checked after the environment is restored, so no check
  // runs while HOME still points at the temporary folder.
  const bool got = first != nullptr;
  const bool second_refused = acquire_sign_in_lock(std::nullopt, std::chrono::milliseconds(0)) == nullptr;
  struct stat st{};
  // With XDG_DATA_HOME unset the data folder falls back to .local/share under HOME, which is why
  // HOME is pointed at the test's own folder.
  const int found = ::stat((home.path() + "/.local/share/velmarquin/locks/technician-auth.lock").c_str(), &st);
  first.reset();
  const bool free_again = acquire_sign_in_lock(std::nullopt, std::chrono::milliseconds(0)) != nullptr;
  // A variable that was unset before is unset again and not set to an empty string, which other
  // code could read differently.
  for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", runtime}, {"XDG_DATA_HOME", data}, {"HOME", old_home}}) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(second_refused);
  EXPECT_TRUE(free_again);
}

}  // namespace
}  // namespace vq::app::shell
