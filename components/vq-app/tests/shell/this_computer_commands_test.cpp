/*
 * Drives the this_computer commands through a real CommandDispatcher, with the API, the agent, the
 * clocks and the startup entry replaced by settable fields of Fixture. A test sets up the
 * services, calls install, and then sends commands with call, which returns the resolver's answer.
 * Prepare stores an offer in the shared slot, add uses it to enroll and write the reach folder,
 * and stop undoes that. The checks therefore look at the answer, the recorded posts, the slot and
 * the files on disk. Work runs inline unless a test replaces spawn_blocking, so results can be
 * read as soon as call returns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "runtime_folder.hpp"
#include "vq-app/shell/this_computer_commands.hpp"
#include "vq-core/state_file.hpp"

namespace {

using namespace vq::app::shell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApi = "https://api.example.test";
const std::string kToken = "vqe_" + std::string(43, 'k');

// The far expiry leaves the fifteen-minute rule to decide an offer's life, unless a test moves the
// wall clock close to 2099 or passes another time.
nlohmann::json token_reply(std::string expires = "2099-01-01T00:00:00Z") {
  return {{"token", kToken},
          {"organizationName", "Acme"},
          {"verificationLevel", "business"},
          {"email", "tech@acme.test"},
          {"policy", {{"consentMode", "ask_if_present"}, {"allowView", true}, {"allowControl", true}, {"allowFileTransfer", false}}},
          {"expiresAt", expires}};
}

// User and organization together name the owner of an offer, "u-1/org-1" by default. Another org
// therefore stands for another owner with the same user and access token.
nlohmann::json session(std::string org = "org-1") {
  return {{"accessToken", "at-1"}, {"user", {{"id", "u-1"}}}, {"organization", {{"organizationId", org}}}};
}

// The commands over a temporary reach folder, a scripted API and recorded side effects.
struct Fixture {
  // Declared before folder, which is initialised from its path. The hooks set in the constructor
  // capture this, so a Fixture must stay where it was built.
  vq::app::shell::testing::RuntimeFolder tmp;
  fs::path folder = fs::path(tmp.path()) / "reach";
  std::shared_ptr<ThisComputerSlot> slot = std::make_shared<ThisComputerSlot>();
  ThisComputerServices s;
  // Jobs run on the spot, in the thread that hands them over, so no test has to wait for the
  // dispatcher.
  CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
  std::vector<std::pair<std::string, nlohmann::json>> posts;
  // Keyed by the path without the bearer. A path with no entry yields an empty optional, which the
  // commands report as "unreachable".
  std::map<std::string, std::optional<ApiAnswer>> answers;
  AuthResult signed_in = session();
  std::uint64_t now = 1'000;
  // Moved by hand. An offer's age is measured on this clock and its expiry on now, so a test can
  // age an offer without touching the wall clock.
  std::chrono::steady_clock::time_point steady{};
  bool packaged = true, running = false, deregister_ok = true, disabled = false, started = false;
  int deregisters = 0;
  // The default plays a computer where no agent answers the stop request, which leaves the removal
  // to the app itself.
  StopOutcome stop = StopOutcome::no_answer;

  Fixture() {
    s.api_url = [] { return std::optional<std::string>(kApi); };
    s.probe.is_packaged = [this] { return packaged; };
    s.probe.reach_dir = [this] { return std::optional<fs::path>(folder); };
    s.probe.serving = [](std::string_view, const std::optional<std::string>&) { return false; };
    s.probe.reach_running = [this](std::string_view) { return running; };
    s.probe.startup_state = [] { return StartupState::enabled; };
    s.refresh_session = [this] { return signed_in; };
    // The bearer is appended to the recorded path after a space, as in "/devices/own/token at-1".
    // A post without one is recorded as the bare path, so comparing the path also checks whether a
    // bearer was sent.
    s.post = [this](std::string_view path, const nlohmann::json& body, std::optional<std::string_view> bearer) {
      posts.emplace_back(std::string(path) + (bearer ? " " + std::string(*bearer) : ""), body);
      return answers[std::string(path)];
    };
    s.deregister = [this](const vq::core::DeviceIdentity&) {
      ++deregisters;
      return deregister_ok;
    };
    s.protector = std::make_shared<vq::core::DataProtector>(fs::path(tmp.path()) / "secret.key", "test-label");
    s.enable_startup = [] { return StartupState::enabled; };
    s.disable_startup = [this] { disabled = true; };
    s.start_reach = [this] { return started = true; };
    s.reach_stop = [this](std::string_view, const fs::path&) { return stop; };
    s.open_startup_settings = [] { return true; };
    s.open_this_computer = [] { return true; };
    s.spawn_blocking = [](std::function<void()> work) { work(); };
    s.now_ms = [this] { return now; };
    s.steady_now = [this] { return steady; };
    s.device_name = [] { return "desk-1"; };
    s.deregister_limit = 2s;
    answers["/devices/own/token"] = ApiAnswer{201, token_reply()};
    answers["/devices/enroll"] = ApiAnswer{201, {{"deviceId", "dev-1"}, {"status", "active"}, {"organizationId", "org-9"}}};
  }
  // Installs a copy of s. Hooks must be replaced before this call, as a later change to s does not
  // reach the commands. Plain fields such as running or stop can still change afterwards, because
  // the hooks read them through this.
  void install() { install_this_computer_commands(dispatcher, slot, std::make_shared<ThisComputerServices>(s)); }

  struct Answer {
    bool ok;
    nlohmann::json value;
  };
  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
              std::string window = "technician") {
    // The placeholder stays if the command never answers, so a missing answer fails with a
    // readable value.
    Answer a{false, "unanswered"};
    // The lambda writes to the local a by reference, so the command has to answer before call
    // returns. A command whose work is held back needs a resolver of its own, as in
    // BusyWhileAnotherAddRuns.
    Resolver resolver([&](bool ok, nlohmann::json v) { a = {ok, std::move(v)}; });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{command, args.dump(), window, resolver}));
    return a;
  }
  // The defaults equal the policy in token_reply: view and control allowed, files not. A plain
  // ceiling() is thus the widest choice that is still accepted.
  static nlohmann::json ceiling(std::string mode = "ask_if_present", bool view = true, bool control = true,
                                bool files = false) {
    return {{"ceiling", {{"consentMode", mode}, {"allowView", view}, {"allowControl", control}, {"allowFileTransfer", files}}}};
  }
  // Matches by prefix because the recorded path ends in the bearer.
  std::size_t token_requests() const {
    return std::size_t(std::count_if(posts.begin(), posts.end(), [](auto& p) { return p.first.starts_with("/devices/own/token"); }));
  }
};

nlohmann::json error(std::string code, int status = 0) { return {{"status", status}, {"error", code}}; }

TEST(ThisComputerCommands, ConsoleCommandsRefuseOtherWindows) {
  Fixture f;
  f.install();
  for (const char* command : {"this_computer_status", "this_computer_prepare", "this_computer_stop",
                              "this_computer_startup_settings"}) {
    const auto a = f.call(command, nlohmann::json::object(), "main");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, error("unknown_error")) << command;
  }
  // Add is tested apart from the loop because it gets a ceiling. With valid arguments, the refusal
  // can be put down to the window.
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling(), "session-x").value, error("unknown_error"));
  EXPECT_TRUE(f.posts.empty());
  // Asking whether the entry is offered, and opening the window, are allowed from "main", unlike
  // the commands above.
  EXPECT_EQ(f.call("this_computer_offered", {}, "main").value, true);
  f.packaged = false;
  EXPECT_EQ(f.call("this_computer_offered", {}, "main").value, false);
  EXPECT_TRUE(f.call("open_this_computer", {}, "main").ok);
  EXPECT_EQ(f.call("this_computer_status").value["unavailable"], "not_packaged");
}

TEST(ThisComputerCommands, StartupSettingsFailureIsUnknownError) {
  Fixture f;
  // Replaced before install, which copies the services.
  f.s.open_startup_settings = [] { return false; };
  f.install();
  EXPECT_EQ(f.call("this_computer_startup_settings").value, error("unknown_error"));
}

TEST(ThisComputerPrepare, CachesTheOfferPerOwnerAndLifetime) {
  Fixture f;
  // With an hour left until expiry, the fifteen-minute limit is the shorter one and decides when
  // the offer goes stale.
  f.now = 4'070'908'800'000 - 3'600'000;  // an hour before the reply's expiry
  f.install();
  auto a = f.call("this_computer_prepare");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["organizationName"], "Acme");
  // The reply has no personalEmail; the window still gets the key, as null.
  EXPECT_EQ(a.value["personalEmail"], nullptr);
  // The token stays in the slot and is not handed to the window.
  EXPECT_FALSE(a.value.contains("token"));
  EXPECT_EQ(f.posts.at(0).first, "/devices/own/token at-1");
  EXPECT_EQ(f.posts.at(0).second, nlohmann::json::object());

  // 15 minutes less 14 leaves 60 seconds, which is still enough for reuse, so the count stays at
  // one.
  f.steady += 14min;  // 60 seconds left under the 15-minute rule: reused
  EXPECT_TRUE(f.call("this_computer_prepare").ok);
  EXPECT_EQ(f.token_requests(), 1u);
  f.steady += 1s;  // 59 seconds left: fetched again
  EXPECT_TRUE(f.call("this_computer_prepare").ok);
  EXPECT_EQ(f.token_requests(), 2u);
  // The offer fetched a moment ago is still fresh, so the change of owner alone causes the third
  // request.
  f.signed_in = session("org-2");  // another organization: another owner
  EXPECT_TRUE(f.call("this_computer_prepare").ok);
  EXPECT_EQ(f.token_requests(), 3u);
}

TEST(ThisComputerPrepare, FailuresKeepTheCachedOffer) {
  Fixture f;
  f.install();
  ASSERT_TRUE(f.call("this_computer_prepare").ok);
  // No time is left, so each prepare below has to ask the server again and meets the scripted
  // failure.
  f.steady += 15min;  // the cached offer is stale but stays until replaced
  auto bad = token_reply();
  // The length is right, 42 characters and one more after the prefix, so the "+" alone makes the
  // token invalid.
  bad["token"] = "vqe_" + std::string(42, 'k') + "+";
  f.answers["/devices/own/token"] = ApiAnswer{201, bad};
  EXPECT_EQ(f.call("this_computer_prepare").value, error("unknown_error"));
  f.answers["/devices/own/token"] = ApiAnswer{403, {{"error", "forbidden"}, {"reason", "too_new"}, {"availableAt", "2027-01-01"}}};
  EXPECT_EQ(f.call("this_computer_prepare").value,
            (nlohmann::json{{"status", 403}, {"error", "forbidden"}, {"reason", "too_new"}, {"availableAt", "2027-01-01"}}));
  f.answers["/devices/own/token"] = std::nullopt;
  EXPECT_EQ(f.call("this_computer_prepare").value, error("unreachable"));
  // The time has no closing Z and cannot be read as an expiry, which refuses an otherwise good
  // reply.
  f.answers["/devices/own/token"] = ApiAnswer{201, token_reply("2026-12-12T22:07:06")};
  EXPECT_EQ(f.call("this_computer_prepare").value, error("unknown_error"));
  // The replies above all failed, and the first offer is still in the slot: it is replaced only by
  // a complete new one.
  ASSERT_TRUE(f.slot->offer);
  EXPECT_EQ(f.slot->offer->device_token, kToken);

  // A refresh that succeeds with null means nobody is signed in. A refresh that fails, as below,
  // passes its own code on instead.
  f.signed_in = nlohmann::json(nullptr);
  EXPECT_EQ(f.call("this_computer_prepare").value, error("signed_out"));
  f.signed_in = vq::err(AuthError{"busy", 0});
  EXPECT_EQ(f.call("this_computer_prepare").value, error("busy"));
  // signed_in still holds the "busy" error, so this answer shows that packaging is checked before
  // the session.
  f.packaged = false;
  EXPECT_EQ(f.call("this_computer_prepare").value, error("not_packaged"));
}

TEST(ThisComputerAdd, EnrollsWritesTheFolderAndStartsTheAgent) {
  Fixture f;
  f.install();
  ASSERT_TRUE(f.call("this_computer_prepare").ok);
  // Stricter than the policy in both mode and control, so the checks below can tell the chosen
  // ceiling from the offered one.
  const auto a = f.call("this_computer_add", Fixture::ceiling("always_ask", true, false, false));
  ASSERT_TRUE(a.ok) << a.value;
  // nlohmann::json sorts its keys, so the dump is alphabetical whatever order the command set them
  // in.
  EXPECT_EQ(a.value.dump(), R"({"running":true,"startup":"enabled","status":"active"})");
  const auto& [path, body] = f.posts.back();
  EXPECT_EQ(path, "/devices/enroll");
  // The body differs from what the window sent: allowSecureDesktop is added as false, and the file
  // transfer choice is left out.
  EXPECT_EQ(body["ceiling"].dump(),
            R"({"allowControl":false,"allowSecureDesktop":false,"allowView":true,"consentMode":"always_ask"})");
  EXPECT_EQ(body["token"], kToken);
  EXPECT_EQ(body["name"], "desk-1");
  EXPECT_EQ(body["os"], "Linux");
  EXPECT_EQ(body["publicKey"].get<std::string>().size(), 43u);
  // The organization id is the one in the enroll reply, "org-9", and not the owner's "org-1".
  EXPECT_EQ(read_reach_record(f.folder), (ReachRecord{"Acme", std::nullopt, false, "org-9"}));
  // The local copy holds the mode followed by the flags as digits: view is 1, the two that were
  // refused are 0.
  EXPECT_EQ(vq::core::read_state_file(f.folder / "ceiling").value(), "always_ask 1 0 0");
  // Reads with the same protector the commands wrote with; s and its installed copy share it by
  // pointer.
  auto device = vq::core::read_device_file(f.folder, *f.s.protector);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->device_id, "dev-1");
  EXPECT_TRUE(f.started);
  EXPECT_FALSE(f.slot->offer);  // consumed
  // Added now: a second add is refused before the offer is looked at.
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling()).value, error("already_added"));
  EXPECT_EQ(f.call("this_computer_status").value["state"], "added");
}

TEST(ThisComputerAdd, PendingAndTheOrganizationFromTheOwner) {
  Fixture f;
  // No organizationId in the reply, so the record takes the part after the slash of the owner
  // "u-1/org-1".
  f.answers["/devices/enroll"] = ApiAnswer{201, {{"deviceId", "dev-2"}, {"status", "pending"}}};
  f.install();
  ASSERT_TRUE(f.call("this_computer_prepare").ok);
  const auto a = f.call("this_computer_add", Fixture::ceiling("ask_if_present", true, true, false));
  EXPECT_EQ(a.value["status"], "pending");
  EXPECT_EQ(read_reach_record(f.folder), (ReachRecord{"Acme", std::nullopt, true, "org-1"}));
}

// An offer is taken out of the slot for the add and put back if it may still serve. A bad ceiling,
// an unreachable server, a 409 or a reply without a device id puts it back; a 403 does not.
TEST(ThisComputerAdd, OfferRestoredOrConsumedAsTheFailureSays) {
  struct Case {
    const char* name;
    nlohmann::json ceiling;
    std::optional<ApiAnswer> reply;
    nlohmann::json error;
    bool offer_after;
  } cases[] = {
      {"control without view", Fixture::ceiling("always_ask", false, true), {}, error("invalid_ceiling"), true},
      {"asks less than the policy", Fixture::ceiling("notify", true, false), {}, error("invalid_ceiling"), true},
      {"files the policy forbids", Fixture::ceiling("always_ask", true, false, true), {}, error("invalid_ceiling"), true},
      {"unreachable", Fixture::ceiling(), std::nullopt, error("unreachable"), true},
      {"409", Fixture::ceiling(), ApiAnswer{409, {{"error", "conflict"}}}, error("conflict", 409), true},
      {"403", Fixture::ceiling(), ApiAnswer{403, {{"error", "forbidden"}}}, error("forbidden", 403), false},
      {"no device id", Fixture::ceiling(), ApiAnswer{201, {{"status", "active"}}}, error("unknown_error"), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.install();
    ASSERT_TRUE(f.call("this_computer_prepare").ok);
    // Rows with a bad ceiling keep the fixture's successful enroll answer. If the ceiling were not
    // refused first, the add would succeed and the row would fail.
    if (c.error["error"] != "invalid_ceiling") f.answers["/devices/enroll"] = c.reply;
    const auto a = f.call("this_computer_add", c.ceiling);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.error) << c.name;
    EXPECT_EQ(bool(f.slot->offer), c.offer_after) << c.name;
    // No failure may leave a device file, since status would then report the computer as added.
    EXPECT_FALSE(fs::exists(f.folder / "device")) << c.name;
  }
}

TEST(ThisComputerAdd, NoOfferOrTooLittleTimeLeft) {
  Fixture f;
  f.install();
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling()).value, error("no_offer"));
  ASSERT_TRUE(f.call("this_computer_prepare").ok);
  // The limit itself is already too short: 5 seconds left is refused, and the offer is dropped
  // instead of being put back.
  f.steady += 15min - 5s;  // exactly 5 seconds left
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling()).value, error("no_offer"));
  EXPECT_FALSE(f.slot->offer);
}

TEST(ThisComputerAdd, BusyWhileAnotherAddRuns) {
  Fixture f;
  std::function<void()> held;
  // Keeps the work instead of running it, which freezes the first add halfway.
  f.s.spawn_blocking = [&](std::function<void()> work) { held = std::move(work); };
  f.install();
  // The offer goes straight into the slot, not through prepare, so held can only be the add's
  // work. The owner must match what session() gives, and f.steady as the fetch time leaves the
  // full fifteen minutes.
  f.slot->offer = ThisComputerOffer{kToken, *parse_offer_details(token_reply()), 4'070'908'800'000, "u-1/org-1", f.steady};
  Fixture::Answer first{false, "unanswered"};
  Resolver resolver([&](bool ok, nlohmann::json v) { first = {ok, std::move(v)}; });
  // Sent without call because this answer comes later, when held runs. first and resolver live
  // until the end of the test for that reason.
  ASSERT_TRUE(f.dispatcher.dispatch_command(Invoke{"this_computer_add", Fixture::ceiling().dump(), "technician", resolver}));
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling()).value, error("busy"));
  // Asked twice on purpose: the refusal of the first must not clear the adding flag that belongs
  // to the add still running.
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling()).value, error("busy"));
  held();
  EXPECT_TRUE(first.ok) << first.value;
  EXPECT_FALSE(f.slot->adding);
}

TEST(ThisComputerAdd, UnwritableFolderIsUndoneOnTheServer) {
  Fixture f;
  f.install();
  ASSERT_TRUE(f.call("this_computer_prepare").ok);
  // A file where the folder should be: nothing can be written there.
  std::ofstream(f.folder) << "in the way";
  EXPECT_EQ(f.call("this_computer_add", Fixture::ceiling()).value, error("unknown_error"));
  // The server had already enrolled the device when writing failed, so one deregistration takes it
  // back and no orphan is left there.
  EXPECT_EQ(f.deregisters, 1);
  // Clearing up removes whatever lies at the folder's path, here the plain file.
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_FALSE(f.started);
}

// ---- removal ---------------------------------------------------------------------------------

void add_device(Fixture& f) {
  ASSERT_TRUE(f.call("this_computer_prepare").ok);
  ASSERT_TRUE(f.call("this_computer_add", Fixture::ceiling()).ok);
  f.started = false;
}

TEST(ThisComputerStop, AgentThatLeftByItselfCompletesIt) {
  Fixture f;
  f.install();
  add_device(f);
  // The agent has told the server and given up its device before ending, so the app neither
  // deregisters again nor turns startup off.
  f.stop = StopOutcome::stopped_device_gone;
  EXPECT_TRUE(f.call("this_computer_stop").ok);
  EXPECT_EQ(f.deregisters, 0);
  EXPECT_FALSE(f.disabled);
}

TEST(ThisComputerStop, AgentThatKeptItsDeviceFails) {
  Fixture f;
  f.install();
  add_device(f);
  // The agent ended but could not give up its device. The app reports the failure, keeps the
  // device file and the "leaving" marker, and turns startup off.
  f.stop = StopOutcome::stopped_device_kept;
  EXPECT_EQ(f.call("this_computer_stop").value, error("deregister_failed"));
  EXPECT_TRUE(fs::exists(f.folder / "leaving"));
  EXPECT_TRUE(fs::exists(f.folder / "device"));
  EXPECT_TRUE(f.disabled);
}

TEST(ThisComputerStop, WithoutAnAgentTheAppRemovesItself) {
  Fixture f;
  f.install();
  add_device(f);
  // stop is still no_answer and nothing is running, so the app deregisters the device itself and
  // then removes the folder.
  EXPECT_TRUE(f.call("this_computer_stop").ok);
  EXPECT_EQ(f.deregisters, 1);
  EXPECT_TRUE(f.disabled);
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_EQ(f.call("this_computer_status").value["state"], "none");
}

TEST(ThisComputerStop, ServerThatCannotBeToldKeepsTheFolder) {
  Fixture f;
  f.install();
  add_device(f);
  f.deregister_ok = false;
  EXPECT_EQ(f.call("this_computer_stop").value, error("deregister_failed"));
  // The device file holds the identity a later attempt has to deregister with, so it must survive.
  // For the same reason status keeps saying "added".
  EXPECT_TRUE(fs::exists(f.folder / "device"));
  EXPECT_TRUE(fs::exists(f.folder / "leaving"));
  EXPECT_TRUE(f.disabled);
  EXPECT_EQ(f.call("this_computer_status").value["state"], "added");
}

TEST(ThisComputerStop, SlowServerIsGivenUpOn) {
  Fixture f;
  // The limit is well below the 300 ms the server takes, so stop answers first, and the true that
  // arrives later no longer counts.
  f.s.deregister_limit = 50ms;
  f.s.deregister = [](const vq::core::DeviceIdentity&) {
    std::this_thread::sleep_for(300ms);
    return true;
  };
  f.install();
  add_device(f);
  EXPECT_EQ(f.call("this_computer_stop").value, error("deregister_failed"));
  EXPECT_TRUE(fs::exists(f.folder / "device"));
  // The worker ends about 250 ms after stop gave up, so 400 ms leaves some margin.
  std::this_thread::sleep_for(400ms);  // the late worker ends before the fixture goes
}

TEST(ThisComputerStop, DeviceFilesTheAppCannotUse) {
  struct Case {
    const char* name;
    std::string device;
    bool ok;
  } cases[] = {
      {"no device file", "", true},
      {"another format", "vq-device 2\ndev-1\n00\n", true},
      // No request can ever be signed with a key this user cannot unprotect: kept, it would only
      // leave the computer impossible to remove or add again.
      {"key that does not unprotect", "vq-device 1\ndev-1\n" + std::string(120, 'a') + "\n", true},
  };
  // The folder is made by hand with just a record, so the device file is exactly what the row
  // says, or absent.
  for (const auto& c : cases) {
    Fixture f;
    f.install();
    ASSERT_TRUE(write_reach_record(ReachRecord{"Acme", {}, false, {}}, f.folder));
    if (!c.device.empty()) std::ofstream(f.folder / "device") << c.device;
    const auto a = f.call("this_computer_stop");
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << a.value;
    // None of these files yields a usable identity, so there is nothing to deregister with, and
    // the removal is completed locally.
    EXPECT_EQ(f.deregisters, 0) << c.name;
    EXPECT_EQ(fs::exists(f.folder), !c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(a.value, error("deregister_failed")) << c.name;
    }
  }
}

TEST(ThisComputerStop, AnAgentThatWillNotStopIsEndedAndTheRemovalCompletes) {
  // Whether the agent could be ended or not, the person is never left with a computer that can
  // neither be removed nor added again.
  for (const bool ends : {true, false}) {
    Fixture f;
    int ended = 0;
    f.s.end_reach = [&](std::string_view api) {
      EXPECT_EQ(api, kApi);
      ++ended;
      // When ending works, the agent no longer counts as running; when it fails, it still does,
      // and the removal must complete all the same.
      f.running = !ends;
      return ends;
    };
    f.install();
    add_device(f);
    // Set after install and still effective, because the hook reads the field. Together with the
    // default no_answer it plays an agent that is alive but does not respond.
    f.running = true;  // the agent did not end within its time
    const auto a = f.call("this_computer_stop");
    EXPECT_TRUE(a.ok) << ends << " " << a.value;
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(f.deregisters, 1);
    EXPECT_FALSE(fs::exists(f.folder));
    EXPECT_TRUE(f.disabled);
  }
}

TEST(ThisComputerStop, NotConfiguredTouchesNothing) {
  Fixture f;
  f.s.api_url = [] { return std::optional<std::string>(); };
  f.install();
  // Without an API URL there is no server to tell, so stop returns before it changes anything,
  // startup included.
  EXPECT_EQ(f.call("this_computer_stop").value, error("not_configured"));
  EXPECT_FALSE(f.disabled);
}

}  // namespace
