/*
 * Checks the functions beneath the commands: error objects, the reach folder and its record, the
 * status rules, and the reading of offers. Most are plain functions tested by tables of input and
 * expected result. The record tests write real files in a temporary folder. The status tests use
 * FakeProbe, whose fields stand for the package, the service, the agent and the startup entry, and
 * change them step by step to show which rule wins over which. Exact dump strings are compared
 * where key order and null values are part of the format.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "runtime_folder.hpp"
#include "vq-app/shell/this_computer.hpp"
#include "vq-core/device_file.hpp"

namespace {

using namespace vq::app::shell;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// An ofstream does not create folders, so they are made first; without them the write would fail
// silently.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(ThisComputerError, ObjectCarriesOnlyPresentDetails) {
  // Status 0 marks an error that did not come from a server reply.
  EXPECT_EQ(this_computer_error_json(error_from_code("busy")).dump(), R"({"status":0,"error":"busy"})");
  const auto e = error_from_reply(403, nlohmann::json::parse(
                                           R"({"error":"forbidden","reason":"too_new","availableAt":"2027-01-01",
                                               "feature":"own","retryAfter":-1})"));
  // The order is fixed by the writer, not by the reply: feature comes before availableAt although
  // the reply had them the other way round. The negative retryAfter is dropped.
  EXPECT_EQ(this_computer_error_json(e).dump(),
            R"({"status":403,"error":"forbidden","reason":"too_new","feature":"own","availableAt":"2027-01-01"})");
  EXPECT_EQ(error_from_reply(429, nlohmann::json{{"error", "rate_limited"}, {"retryAfter", 30}}).retry_after, 30u);
  // Without a text "error", or with a body that is no JSON: unknown_error with the status.
  EXPECT_EQ(error_from_reply(500, nullptr), (ThisComputerError{"unknown_error", 500, {}, {}, {}, {}}));
  EXPECT_EQ(error_from_reply(502, nlohmann::json{{"error", 7}}).code, "unknown_error");
  // An empty text is still a text and is kept as it is, not turned into unknown_error.
  EXPECT_EQ(error_from_reply(400, nlohmann::json{{"error", ""}}).code, "");
}

TEST(ReachFolder, FromTheDataHomeElseHomeElseNone) {
  auto env = [](std::optional<std::string> data, std::optional<std::string> home) {
    // Captures by copy, since the returned lookup outlives the parameters of env.
    return [=](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data;
      if (name == "HOME") return home;
      return std::nullopt;
    };
  };
  EXPECT_EQ(reach_dir(env("/d", "/h")), fs::path("/d/velmarquin/reach"));
  // A relative XDG_DATA_HOME counts as not set, so the folder comes from HOME.
  EXPECT_EQ(reach_dir(env("relative", "/h")), fs::path("/h/.local/share/velmarquin/reach"));
  EXPECT_EQ(reach_dir(env(std::nullopt, "/h")), fs::path("/h/.local/share/velmarquin/reach"));
  EXPECT_EQ(reach_dir(env(std::nullopt, std::nullopt)), std::nullopt);
}

// Unknown keys, null and surrounding white space are accepted. A missing or mistyped field, a key
// given twice or text after the object refuses the whole record, so no half-read record gets
// through.
TEST(ReachRecord, ReadsOnlyOneWellFormedObject) {
  const ReachRecord full{"Acme", "me@example.test", true, "org-1"};
  const ReachRecord bare{"Acme", std::nullopt, false, std::nullopt};
  struct Case {
    const char* text;
    std::optional<ReachRecord> expected;
  } cases[] = {
      {R"({"organizationName":"Acme","personalEmail":"me@example.test","pending":true,"organizationId":"org-1"})", full},
      {R"({"organizationName":"Acme","pending":false})", bare},
      {R"( {"pending":false,"organizationName":"Acme","personalEmail":null,"other":[1]} )", bare},
      {R"({"organizationName":"Acme"})", std::nullopt},                               // pending missing
      {R"({"organizationName":"Acme","pending":"yes"})", std::nullopt},               // wrong type
      {R"({"organizationName":"Acme","pending":false,"organizationId":5})", std::nullopt},
      {R"({"organizationName":"Acme","pending":false,"pending":true})", std::nullopt},  // given twice
      {R"({"organizationName":"Acme","pending":false} x)", std::nullopt},             // after the object
      {R"([1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reach_record(c.text), c.expected) << c.text;
  EXPECT_EQ(reach_record_text(full),
            R"({"organizationName":"Acme","personalEmail":"me@example.test","pending":true,"organizationId":"org-1"})");
  // The two optional fields are written differently: a missing personalEmail becomes null, while a
  // missing organizationId leaves its key out.
  EXPECT_EQ(reach_record_text(bare), R"({"organizationName":"Acme","personalEmail":null,"pending":false})");
}

TEST(ReachRecord, WrittenWholeAndReadBack) {
  vq::app::shell::testing::RuntimeFolder tmp;
  // The parent "a" does not exist yet either, so the writer has to create the whole path.
  const fs::path folder = fs::path(tmp.path()) / "a" / "reach";
  const ReachRecord record{"Acme", std::nullopt, true, "org-1"};
  ASSERT_TRUE(write_reach_record(record, folder));
  EXPECT_EQ(read_reach_record(folder), record);
  // Replacing leaves no temporary file behind.
  ASSERT_TRUE(write_reach_record(ReachRecord{"Beta", {}, false, {}}, folder));
  EXPECT_EQ(read_reach_record(folder)->organization_name, "Beta");
  // One entry means the second write replaced the record and left nothing beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);
}

// A probe over a temporary reach folder with settable answers.
struct FakeProbe {
  vq::app::shell::testing::RuntimeFolder tmp;
  bool packaged = true;
  bool has_folder = true;
  std::optional<std::string> serving_org;  // the organization the service serves, when it does
  bool running = false;
  StartupState startup = StartupState::enabled;
  fs::path folder() const { return fs::path(tmp.path()) / "reach"; }
  // The hooks capture this, so the FakeProbe must outlive the probe, and fields changed later show
  // through one already made.
  ThisComputerProbe probe() {
    ThisComputerProbe p;
    p.is_packaged = [this] { return packaged; };
    p.reach_dir = [this]() -> std::optional<fs::path> {
      if (!has_folder) return std::nullopt;
      return folder();
    };
    // Without an organization to compare, a serving service matches whatever it serves. With one,
    // both ids are lower-cased in copies first, so "Org-A" matches "org-a".
    p.serving = [this](std::string_view, const std::optional<std::string>& org) {
      if (!serving_org) return false;
      if (!org) return true;
      std::string a = *serving_org, b = *org;
      for (auto* s : {&a, &b})
        for (auto& ch : *s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      return a == b;
    };
    p.reach_running = [this](std::string_view) { return running; };
    p.startup_state = [this] { return startup; };
    return p;
  }
  // Writes the device file alone, without a record, to show which of the two makes a computer
  // count as added.
  void add_device() { write(folder() / "device", "vq-device 1\nd-1\n00\n"); }
};

TEST(ThisComputerStatus, AnswersByTheFirstRuleThatApplies) {
  const std::optional<std::string> api = "https://api.example.test";
  FakeProbe f;
  EXPECT_EQ(this_computer_status(f.probe(), api).dump(), R"({"state":"none","unavailable":null,"added":null})");

  f.add_device();  // without reach.json: the empty record
  EXPECT_EQ(this_computer_status(f.probe(), api).dump(),
            R"({"state":"added","unavailable":null,"added":{"organizationName":"","personalEmail":null,)"
            R"("pending":false,"running":false,"startup":"enabled"}})");
  // The id is in mixed case on purpose, for the comparison with "org-a" further down.
  ASSERT_TRUE(write_reach_record(ReachRecord{"Acme", "me@example.test", true, "Org-A"}, f.folder()));
  f.running = true;
  f.startup = StartupState::disabled_by_user;
  EXPECT_EQ(this_computer_status(f.probe(), api)["added"].dump(),
            R"({"organizationName":"Acme","personalEmail":"me@example.test","pending":true,"running":true,)"
            R"("startup":"disabled_by_user"})");

  // The service hides the enrollment only for the record's organization (letter case ignored).
  f.serving_org = "org-b";
  EXPECT_EQ(this_computer_status(f.probe(), api)["state"], "added");
  f.serving_org = "org-a";
  EXPECT_EQ(this_computer_status(f.probe(), api).dump(), R"({"state":"service","unavailable":null,"added":null})");
  // Reset, so that the answers below are caused by the missing settings and not by the service.
  f.serving_org = std::nullopt;

  // Unavailable wins over everything the folder holds.
  EXPECT_EQ(this_computer_status(f.probe(), std::nullopt).dump(),
            R"({"state":"unavailable","unavailable":"not_configured","added":null})");
  f.has_folder = false;
  EXPECT_EQ(this_computer_status(f.probe(), api)["unavailable"], "not_configured");
  // has_folder is still false, so this shows that packaging is checked before configuration.
  f.packaged = false;
  EXPECT_EQ(this_computer_status(f.probe(), api)["unavailable"], "not_packaged");
}

TEST(ThisComputerStatus, RecordWithoutDeviceFileIsNone) {
  FakeProbe f;
  ASSERT_TRUE(write_reach_record(ReachRecord{"Acme", {}, false, "org-a"}, f.folder()));
  // The device file decides. A record without one is not an enrollment.
  EXPECT_EQ(this_computer_status(f.probe(), "https://api.example.test")["state"], "none");
  // The leftover record names "org-a". If it were still compared, "any" would not match and the
  // state would stay "none".
  f.serving_org = "any";  // no record: any organization of the same server
  EXPECT_EQ(this_computer_status(f.probe(), "https://api.example.test")["state"], "service");
}

TEST(ThisComputerState, ServiceBeforeAlreadyAdded) {
  const std::string api = "https://api.example.test";
  FakeProbe f;
  // Reduces the variant to one word: the error's code, or "addable" when the computer can be
  // added.
  auto code = [&] {
    auto s = this_computer_state(f.probe(), api);
    return std::holds_alternative<ThisComputerError>(s) ? std::get<ThisComputerError>(s).code : "addable";
  };
  EXPECT_EQ(code(), "addable");
  EXPECT_EQ(std::get<AddableComputer>(this_computer_state(f.probe(), api)).reach_dir, f.folder());
  f.add_device();
  EXPECT_EQ(code(), "already_added");
  // The device file is still there, so this shows that the service is reported ahead of an
  // existing enrollment.
  f.serving_org = "x";  // the record is empty: no organization to compare
  EXPECT_EQ(code(), "service_installed");
  // Packaging comes before both, as the service and the device file are still in place.
  f.packaged = false;
  EXPECT_EQ(code(), "not_packaged");
}

TEST(Offer, PolicyAndDetailsAreReadStrictly) {
  // The extra key "x" is ignored on reading and does not come back on writing.
  const auto policy = nlohmann::json::parse(
      R"({"consentMode":"ask_if_present","allowView":true,"allowControl":false,"allowFileTransfer":true,"x":1})");
  ASSERT_TRUE(parse_offer_policy(policy));
  EXPECT_EQ(offer_policy_json(*parse_offer_policy(policy)).dump(),
            R"({"consentMode":"ask_if_present","allowView":true,"allowControl":false,"allowFileTransfer":true})");
  auto bad_mode = policy;
  // Mode names are matched with letter case, so "Notify" is unknown and refuses the policy instead
  // of falling back to a default.
  bad_mode["consentMode"] = "Notify";
  auto missing = policy;
  missing.erase("allowControl");
  EXPECT_FALSE(parse_offer_policy(bad_mode));
  EXPECT_FALSE(parse_offer_policy(missing));

  nlohmann::json body{{"organizationName", "Acme"}, {"verificationLevel", "domain"}, {"email", "t@acme.test"},
                      {"policy", policy},           {"expiresAt", "2026-12-12T22:07:06Z"}};
  const auto details = parse_offer_details(body);
  ASSERT_TRUE(details);
  EXPECT_EQ(offer_details_json(*details).dump(),
            R"({"organizationName":"Acme","verificationLevel":"domain","email":"t@acme.test","personalEmail":null,)"
            R"("policy":{"consentMode":"ask_if_present","allowView":true,"allowControl":false,"allowFileTransfer":true},)"
            R"("expiresAt":"2026-12-12T22:07:06Z"})");
  // personalEmail may be missing, which reads as null above, but a value of the wrong type refuses
  // the whole body.
  body["personalEmail"] = 3;
  EXPECT_FALSE(parse_offer_details(body));
  // The bad value goes first, so that the missing email is the one remaining fault.
  body.erase("personalEmail");
  body.erase("email");
  EXPECT_FALSE(parse_offer_details(body));
}

TEST(Offer, DeviceTokenForm) {
  // 43 characters, the exact length required after the prefix; the cases below vary from it by
  // one.
  const std::string tail(43, 'a');
  EXPECT_TRUE(is_device_token_form("vqe_" + tail));
  // 41 letters with "-" and "_" make 43 again, which shows that both characters are allowed.
  EXPECT_TRUE(is_device_token_form("vqe_" + std::string(41, 'Z') + "-_"));
  EXPECT_FALSE(is_device_token_form("vqe_" + tail.substr(1)));
  EXPECT_FALSE(is_device_token_form("vqe_" + tail + "a"));
  EXPECT_FALSE(is_device_token_form("vqx_" + tail));
  // One character is cut before the "+" is added, so the length stays right and the character
  // alone refuses the token.
  EXPECT_FALSE(is_device_token_form("vqe_" + tail.substr(1) + "+"));
  EXPECT_FALSE(is_device_token_form("vqe_" + tail.substr(1) + "="));
}

TEST(Offer, ExpiryTimeStamps) {
  // Digits after the millisecond are cut off, so .123456 gives 123. The day is not checked against
  // its month: 31 February 2026 is three days past the 28th and becomes 3 March. Month 13 and hour
  // 24 are refused, and so are years above 9999 and times before 1970.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"2026-12-12T22:07:06Z", 1'797'113'226'000},
      {"2026-12-12T22:07:06.5Z", 1'797'113'226'500},
      {"2026-12-12T22:07:06.123456Z", 1'797'113'226'123},
      {"2026-02-31T00:00:00Z", 1'772'496'000'000},  // runs on into 3 March
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-12T22:07:06", std::nullopt},
      {"2026-12-12 22:07:06Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2026-12-12T24:00:00Z", std::nullopt},
      {"2026-12-12T22:07Z", std::nullopt},
      {"2026--12T22:07:06Z", std::nullopt},
      {"2026-12-12T22:07:06.x1Z", std::nullopt},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"292277026596-12-04T15:30:08Z", std::nullopt},  // its milliseconds overflow 64 bits
      {"18446744073709551615-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expires_at(c.text), c.ms) << c.text;
}

TEST(Offer, TimeLeftIsTheShorterOfExpiryAndFifteenMinutes) {
  using namespace std::chrono;
  // The expiry is an hour away, so the fifteen minutes decide: 15:00 less 14:30 leaves 30 seconds.
  EXPECT_EQ(offer_time_left(3'600'000, 0, minutes(14) + seconds(30)), seconds(30));
  // Here the expiry is nearer, 60 seconds against 14:59.
  EXPECT_EQ(offer_time_left(60'000, 0, seconds(1)), seconds(60));
  // now is already past the expiry. The result is zero, where a plain unsigned subtraction would
  // wrap to a huge time.
  EXPECT_EQ(offer_time_left(1'000, 5'000, seconds(0)), seconds(0));
  EXPECT_EQ(offer_time_left(3'600'000, 0, minutes(16)), seconds(0));
}

TEST(Offer, CeilingWithinPolicy) {
  using vq::core::ConsentMode;
  // This policy allows all three flags, so a refusal in the table comes from the mode or from a
  // flag that needs view.
  const OfferPolicy all{ConsentMode::ask_if_present, true, true, true};
  struct Case {
    OfferPolicy chosen;
    bool ok;
  } cases[] = {
      {{ConsentMode::ask_if_present, true, true, true}, true},
      {{ConsentMode::always_ask, true, false, false}, true},
      {{ConsentMode::notify, true, false, false}, false},      // asks less
      {{ConsentMode::always_ask, false, true, false}, false},  // control without view
      {{ConsentMode::always_ask, false, false, true}, false},  // files without view
      {{ConsentMode::always_ask, false, false, false}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ceiling_within_policy(c.chosen, all), c.ok);
  // View and mode fit here; control is refused because the policy does not allow it.
  EXPECT_FALSE(ceiling_within_policy({ConsentMode::always_ask, true, true, false},
                                     {ConsentMode::always_ask, true, false, true}));
  EXPECT_EQ(record_organization_id("org-r", "u/org-o"), "org-r");
  // An empty id from the server counts as none. The owner is split at its first slash, so the rest
  // keeps its own slash: "u/org/o" gives "org/o".
  EXPECT_EQ(record_organization_id("", "u/org/o"), "org/o");
  // An owner without a slash has no organization part, so the record goes without one.
  EXPECT_EQ(record_organization_id(std::nullopt, "nobody"), std::nullopt);
}

}  // namespace
