// The View as the pages read it: its keys, their order and their values, built from the
// customer state at one moment.
#include "vq-customer/view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "customer_rig.hpp"
#include "vq-customer/app_state.hpp"
#include "vq-customer/chat.hpp"

namespace vq::customer {
namespace {

using testing::participant;
using Json = nlohmann::ordered_json;
using Status = ses::ParticipantStatus;

// The keys of every object of the View, in order, as the pages read them.
const Json kKeyTable = Json::parse(R"({
  "view": ["phase", "notice", "organization", "requestedBy", "requests", "participants", "indicator",
           "controlling", "restrictedTo", "clipboardShared", "clipboardAllowed", "files", "endedBy", "hotkey",
           "chat", "monitors", "recording", "sound", "guest", "seeFirst", "shareFailure", "captureStopped"],
  "organization": ["name", "verification", "email", "branding"],
  "branding": ["name", "domain", "logo", "accent", "accentText", "welcome"],
  "person": ["id", "name", "online", "allowed", "effective", "checkCode", "noCheckCode", "checkRenewed"],
  "access": ["view", "control"],
  "files": ["asking", "transfers", "canSendTo", "folder"],
  "fileAsk": ["key", "from", "name", "size", "program"],
  "fileLine": ["key", "with", "incoming", "name", "size", "done", "state"],
  "chat": ["available", "lines", "notice", "dropped", "revision", "edit"],
  "chatEdit": ["base", "drop", "keep"],
  "chatLine": ["key", "from", "mine", "text", "sentAtMs", "pending"],
  "monitors": ["count", "shown", "previews", "windows"],
  "shownDisplay": ["id", "of", "area"],
  "area": ["x", "y", "width", "height"],
  "asked": ["asking", "granted", "askingWith", "with"],
  "askingPerson": ["id", "name"],
  "guest": ["code", "choices", "matched", "controlAsk", "secondsLeft"],
  "seeFirst": ["asking"],
  "controlAsk": ["id", "name", "waitMs"],
  "shareFailure": ["problem", "desktop", "detail"],
  "captureStopped": ["problem", "desktop", "detail"]
})");

// The enumerations' texts by stored number.
const Json kEnumTable = Json::parse(R"({
  "phase": ["start", "enterCode", "shareQuestion", "shareStopped", "shareCode", "connecting", "session",
            "reconnecting", "ended"],
  "notice": ["invalidCode", "rateLimited", "cannotReach", "refused", "updateNeeded", "notConfigured",
             "unavailable", "shareRefused", "shareUpdateNeeded", "shareNotConfigured"],
  "endedBy": ["you", "reported", "technician", "codeExpired", "connectionLost", "revoked",
              "organizationSuspended", "expired", "wrongNumber", "unknown"],
  "verification": ["email", "domain", "business", "personal", "unknown"],
  "chatNotice": ["tooFast", "notAllowed", "notSent"]
})");

// Works because Json is ordered_json here, which keeps the keys in the order of the text. Plain
// nlohmann::json would sort them and the order could not be checked.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The table name must be a key of kKeyTable, because operator[] on a const JSON does not add a
// missing one. A failed ASSERT leaves this helper, not the calling test, so the test goes on with
// its next object.
void expect_keys(const Json& object, const char* table) {
  ASSERT_TRUE(object.is_object()) << table;
  EXPECT_EQ(keys_of(object), kKeyTable[table].get<std::vector<std::string>>()) << table;
}

// Goes through the serialized text and back, so the tests see what a page would parse. The two
// times are separate clocks: now is compared with grant expiries and the wait of an ask, wall with
// the end of a guest session. The default now of 10'000 lies before the 60'000 at which
// busy_state's grant expires.
Json view_json(const CustomerState& s, std::uint64_t now = 10'000, std::uint64_t wall = 1'000'000) {
  return Json::parse(serialize_view(snapshot_view(s, now, wall)));
}

// A state with something in every part of a redeemed session.
CustomerState busy_state() {
  CustomerState s;
  s.set_phase(Phase::session);
  s.session_kind = kOrganizationCode;
  s.session_id = "s1";
  signal::Branding brand{"Acme", "acme.example", "data:image/png;base64,AA==", signal::Accent{"#112233", "#ffffff"},
                         "Welcome"};
  s.organization = OrganizationInfo{"Acme Support", Verification::domain, std::nullopt, brand};
  s.requested_by = "Tess";
  // One person for each list: t1 is approved and gets an answer below, so is a participant; t2 is
  // pending without an answer, so is a request.
  s.set_participants({participant("t1", "Tess", Status::PARTICIPANT_STATUS_APPROVED),
                      participant("t2", "Ravi", Status::PARTICIPANT_STATUS_PENDING)});
  // The grants are optional and have to be created before the two lines below reach into them.
  s.session.grants.emplace();
  (void)engine::record_consent(*s.session.grants, "t1", true);
  // Expires at 60'000, later than view_json's default now, so t1's effective rights are view and
  // control. A test that passes a now of 60'000 or more would see them gone.
  s.session.grants->grants["t1"] = engine::GrantRecord{60'000, 0x1f, true, true};
  s.allowed["t1"] = Access{true, true};
  s.check_codes.set_check_code("t1", engine::CheckCodeChange::of("123456", true));
  // The holder of the lease is the one the View names as controlling, as long as the effective
  // rights allow it.
  s.lease.set_lease_holder(std::string("t1"), 1);
  s.restricted_to = "t1";
  s.clipboard_allowed = true;
  s.files.asking = engine::FileAsk{"f1", "t1", "a.txt", 12, false};
  s.files.transfers = {engine::FileLine{"f0", "t1", true, "b.exe", 40, 20, "moving"}};
  s.files.can_send_to = {"t1"};
  s.hotkey = "Ctrl+Alt+Shift+X";
  s.chat_available = true;
  // Equal to the sender id of the message below, which makes that line "mine" in the View.
  s.own_participant_id = "me";
  ses::ChatMessage m;
  m.id = "m1";
  m.sender_participant_id = "me";
  m.sender_name = "Me";
  // The quotation marks check that the serializer escapes them.
  m.text = "hi \"there\"";
  m.sent_at_ms = 5;
  s.chat_messages = {m};
  // Not echoed by the server yet: the View lists it after the received lines, with the key
  // "pending:c1", an empty sender and no time.
  s.pending_chat = {PendingChatLine{"c1", "later"}};
  s.chat_notice = ChatNotice::not_sent;
  s.chat_dropped = 3;
  s.receive_folder = "/home/ada/Downloads/Velmarquin";
  // Display 1 lies to the left of the main one, so its x is negative and the area must be written
  // as signed numbers. The 2 after the list selects display 2 as the one shown.
  s.monitors.report_displays(engine::DisplayState{
      {media::DisplayInfo{1, -1920, 0, 1920, 1080, false}, media::DisplayInfo{2, 0, 0, 2560, 1440, true}}, 2, ""});
  s.monitors.set_shared_windows({1});
  s.monitors.set_previews_running(true);
  // An ask needs both parts: the entry marked asking and the id in the pending list. Since t1
  // already has sound, the recording question also gets askingWith set.
  s.session.recording.participants["t1"] = engine::FeatureEntry::asking;
  s.session.recording.pending = {"t1"};
  s.session.sound.participants["t1"] = engine::FeatureEntry::on;
  return s;
}

// Checks names and order alone, not values. Parts that are null in busy_state are filled in by
// variants further down, since a null has no keys to compare.
TEST(View, EveryObjectHasItsKeysInOrder) {
  auto s = busy_state();
  const Json v = view_json(s);
  expect_keys(v, "view");
  expect_keys(v["organization"], "organization");
  expect_keys(v["organization"]["branding"], "branding");
  expect_keys(v["participants"][0], "person");
  expect_keys(v["requests"][0], "person");
  expect_keys(v["participants"][0]["allowed"], "access");
  expect_keys(v["participants"][0]["effective"], "access");
  expect_keys(v["files"], "files");
  expect_keys(v["files"]["asking"], "fileAsk");
  expect_keys(v["files"]["transfers"][0], "fileLine");
  expect_keys(v["chat"], "chat");
  expect_keys(v["chat"]["lines"][0], "chatLine");
  expect_keys(v["monitors"], "monitors");
  expect_keys(v["monitors"]["shown"], "shownDisplay");
  expect_keys(v["monitors"]["shown"]["area"], "area");
  expect_keys(v["monitors"]["windows"][0], "shownDisplay");
  expect_keys(v["recording"], "asked");
  expect_keys(v["recording"]["asking"], "askingPerson");
  expect_keys(v["sound"], "asked");

  // The guest and see-first parts, each in a session of its own kind.
  CustomerState guest;
  guest.guest.emplace();
  guest.guest->code = "0123456789";
  guest.guest->control_ask.ask = ControlAsk{false, 0, "g", true};
  expect_keys(view_json(guest)["guest"], "guest");
  // For an ask to appear, the session must be of the personal kind and t1 must be allowed to view
  // but not to control. With busy_state's full rights the asking part would be null and the
  // controlAsk check would fail.
  auto see_first = busy_state();
  see_first.session_kind = kPersonalAccountCode;
  see_first.allowed["t1"] = Access{true, false};
  see_first.see_first_ask.ask = ControlAsk{true, 9'000, "t1", true};
  const Json sf = view_json(see_first);
  expect_keys(sf["seeFirst"], "seeFirst");
  expect_keys(sf["seeFirst"]["asking"], "controlAsk");
  auto failed = busy_state();
  failed.share_failure = engine::ShareFailure{engine::ShareProblem::no_display, "", "cannot open display"};
  expect_keys(view_json(failed)["shareFailure"], "shareFailure");
  auto stopped = busy_state();
  stopped.capture_stopped = engine::ShareFailure{engine::ShareProblem::capture_refused, "GNOME", "gone"};
  expect_keys(view_json(stopped)["captureStopped"], "captureStopped");
}

// A capture that stopped during the session: the View says why, and the people stay as they
// were (the indicator too: they may still use the computer); an ended session says nothing.
TEST(View, ACaptureThatStoppedIsSaidBesideThePeople) {
  auto s = busy_state();
  s.capture_stopped = engine::ShareFailure{engine::ShareProblem::capture_refused, "GNOME", "screen cast picture failed"};
  const Json v = view_json(s);
  EXPECT_EQ(v["captureStopped"],
            Json::parse(R"({"problem":"captureRefused","desktop":"GNOME","detail":"screen cast picture failed"})"));
  // The two problems are kept apart: a capture that stopped later does not fill the part for a
  // share that failed.
  EXPECT_EQ(v["shareFailure"], nullptr);
  EXPECT_TRUE(v["indicator"].get<bool>());
  // The field stays set in the state. The phase alone makes the snapshot leave it out.
  s.set_phase(Phase::ended);
  EXPECT_EQ(view_json(s)["captureStopped"], nullptr);
}

// Without an engine the screen is shared with nobody: the View says why and shows no indicator,
// however much the person allowed; an ended session says nothing of it.
TEST(View, NothingClaimsSharingWithoutAnEngine) {
  struct Case {
    engine::ShareFailure failure;
    const char* json;
  };
  // One case for each problem's text. An empty desktop or detail is written as an empty text, not
  // as null.
  const Case cases[] = {
      {{engine::ShareProblem::unsupported_desktop, "weston", ""}, R"({"problem":"unsupportedDesktop","desktop":"weston","detail":""})"},
      {{engine::ShareProblem::capture_refused, "GNOME", "no"}, R"({"problem":"captureRefused","desktop":"GNOME","detail":"no"})"},
      {{engine::ShareProblem::no_display, "", "x"}, R"({"problem":"noDisplay","desktop":"","detail":"x"})"},
      {{engine::ShareProblem::not_started, "", ""}, R"({"problem":"notStarted","desktop":"","detail":""})"},
  };
  for (const auto& c : cases) {
    auto s = busy_state();
    // The indicator must be on first, so that its absence below can only come from the failure. A
    // fresh state is built for each case for the same reason.
    ASSERT_TRUE(view_json(s)["indicator"].get<bool>());
    s.share_failure = c.failure;
    const Json v = view_json(s);
    EXPECT_FALSE(v["indicator"].get<bool>()) << c.json;
    EXPECT_EQ(v["shareFailure"], Json::parse(c.json));
    EXPECT_EQ(v["participants"].size(), 1u);  // still listed: connected, not seeing
    s.set_phase(Phase::ended);
    EXPECT_EQ(view_json(s)["shareFailure"], nullptr);
  }
}

TEST(View, ValuesOfABusySession) {
  auto s = busy_state();
  // Derived values to know when changing busy_state: the check code is grouped as "123 456";
  // controlling carries a name but restrictedTo an id; display 1 appears under windows and display
  // 2 under shown, both "of" 2. Revision and edit are null because a snapshot taken directly has
  // not been published.
  const Json expected = Json::parse(R"({
    "phase": "session", "notice": null,
    "organization": {"name": "Acme Support", "verification": "domain", "email": null,
                     "branding": {"name": "Acme", "domain": "acme.example", "logo": "data:image/png;base64,AA==",
                                  "accent": "#112233", "accentText": "#ffffff", "welcome": "Welcome"}},
    "requestedBy": "Tess",
    "requests": [{"id": "t2", "name": "Ravi", "online": true, "allowed": {"view": false, "control": false},
                  "effective": {"view": false, "control": false}, "checkCode": null, "noCheckCode": false,
                  "checkRenewed": false}],
    "participants": [{"id": "t1", "name": "Tess", "online": true, "allowed": {"view": true, "control": true},
                      "effective": {"view": true, "control": true}, "checkCode": "123 456", "noCheckCode": false,
                      "checkRenewed": false}],
    "indicator": true, "controlling": "Tess", "restrictedTo": "t1",
    "clipboardShared": true, "clipboardAllowed": true,
    "files": {"asking": {"key": "f1", "from": "t1", "name": "a.txt", "size": 12, "program": false},
              "transfers": [{"key": "f0", "with": "t1", "incoming": true, "name": "b.exe", "size": 40, "done": 20,
                             "state": "moving"}],
              "canSendTo": ["t1"], "folder": "/home/ada/Downloads/Velmarquin"},
    "endedBy": null, "hotkey": "Ctrl+Alt+Shift+X",
    "chat": {"available": true,
             "lines": [{"key": "m1", "from": "Me", "mine": true, "text": "hi \"there\"", "sentAtMs": 5, "pending": false},
                       {"key": "pending:c1", "from": "", "mine": true, "text": "later", "sentAtMs": null,
                        "pending": true}],
             "notice": "notSent", "dropped": 3, "revision": null, "edit": null},
    "monitors": {"count": 2, "shown": {"id": 2, "of": 2, "area": {"x": 0, "y": 0, "width": 2560, "height": 1440}},
                 "previews": true,
                 "windows": [{"id": 1, "of": 2, "area": {"x": -1920, "y": 0, "width": 1920, "height": 1080}}]},
    "recording": {"asking": {"id": "t1", "name": "Tess"}, "granted": [], "askingWith": true, "with": []},
    "sound": {"asking": null, "granted": ["Tess"], "askingWith": false, "with": []},
    "guest": null, "seeFirst": null, "shareFailure": null, "captureStopped": null
  })");
  EXPECT_EQ(view_json(s), expected);
  // Compact: no white space outside the texts.
  const auto text = serialize_view(snapshot_view(s, 10'000, 1'000'000));
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);
}

// Ties each text to the number stored for its enumerator: number 6 of Phase must read "session".
// Inserting or moving an enumerator shifts the numbers after it and fails here. The loops run as
// far as the table, so a value added at the end needs its text added there to be covered.
TEST(View, EnumerationsAreWrittenByTheirTexts) {
  const auto texts = [](const char* name) { return kEnumTable[name].get<std::vector<std::string>>(); };
  for (std::size_t i = 0; i < texts("phase").size(); ++i)
    EXPECT_EQ(phase_text(static_cast<Phase>(i)), texts("phase")[i]);
  for (std::size_t i = 0; i < texts("notice").size(); ++i)
    EXPECT_EQ(notice_text(static_cast<Notice>(i)), texts("notice")[i]);
  for (std::size_t i = 0; i < texts("endedBy").size(); ++i)
    EXPECT_EQ(ended_by_text(static_cast<EndedBy>(i)), texts("endedBy")[i]);
  for (std::size_t i = 0; i < texts("verification").size(); ++i)
    EXPECT_EQ(verification_text(static_cast<Verification>(i)), texts("verification")[i]);
  for (std::size_t i = 0; i < texts("chatNotice").size(); ++i)
    EXPECT_EQ(chat_notice_text(static_cast<ChatNotice>(i)), texts("chatNotice")[i]);
}

// The empty forms the pages have to handle: lists are [] and not null, while single things such as
// the organization, the folder or the shown display are null. The files, chat, monitors, recording
// and sound objects are present even with nothing in them.
TEST(View, AFreshAppAtTheStart) {
  CustomerState s;
  s.set_phase(Phase::start);
  const Json expected = Json::parse(R"({
    "phase": "start", "notice": null, "organization": null, "requestedBy": null, "requests": [],
    "participants": [], "indicator": false, "controlling": null, "restrictedTo": null,
    "clipboardShared": false, "clipboardAllowed": false,
    "files": {"asking": null, "transfers": [], "canSendTo": [], "folder": null}, "endedBy": null, "hotkey": null,
    "chat": {"available": false, "lines": [], "notice": null, "dropped": 0, "revision": null, "edit": null},
    "monitors": {"count": 0, "shown": null, "previews": false, "windows": []},
    "recording": {"asking": null, "granted": [], "askingWith": false, "with": []},
    "sound": {"asking": null, "granted": [], "askingWith": false, "with": []},
    "guest": null, "seeFirst": null, "shareFailure": null, "captureStopped": null
  })");
  EXPECT_EQ(view_json(s), expected);
}

// Who is listed where: requests are the unanswered, online, pending; participants are the
// answered that are pending or approved.
TEST(View, RequestsAndParticipants) {
  struct Case {
    const char* what;
    Status status;
    bool online;
    std::optional<Access> answered;
    bool in_requests, in_participants;
  };
  // The answer moves a person from one list to the other. Being offline hides an unanswered
  // request but not someone already answered. Approval without an answer lists nobody, and leaving
  // removes even an answered person.
  const Case cases[] = {
      {"pending, online, unanswered", Status::PARTICIPANT_STATUS_PENDING, true, std::nullopt, true, false},
      {"pending, offline, unanswered", Status::PARTICIPANT_STATUS_PENDING, false, std::nullopt, false, false},
      {"pending, answered", Status::PARTICIPANT_STATUS_PENDING, true, Access{true, false}, false, true},
      {"approved, offline, answered", Status::PARTICIPANT_STATUS_APPROVED, false, Access{true, true}, false, true},
      {"approved, unanswered", Status::PARTICIPANT_STATUS_APPROVED, true, std::nullopt, false, false},
      {"left, answered", Status::PARTICIPANT_STATUS_LEFT, true, Access{true, false}, false, false},
      {"revoked", Status::PARTICIPANT_STATUS_REVOKED, true, std::nullopt, false, false},
  };
  // The indicator check reads the answer only for cases expected among the participants, so a new
  // case with in_participants set must also have an answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CustomerState s;
    s.set_phase(Phase::session);
    s.set_participants({participant("t", "T", c.status, c.online)});
    if (c.answered) s.allowed["t"] = *c.answered;
    const auto v = snapshot_view(s, 0, 0);
    EXPECT_EQ(v.requests.size(), c.in_requests ? 1u : 0u);
    EXPECT_EQ(v.participants.size(), c.in_participants ? 1u : 0u);
    // The indicator shows as soon as someone the person let see is listed, before any grant.
    EXPECT_EQ(v.indicator, c.in_participants && c.answered->view);
  }
}

TEST(View, EffectiveRightsNeedAnUnexpiredGrantAndControllingNeedsThem) {
  CustomerState s;
  s.set_phase(Phase::session);
  s.set_participants({participant("t", "T", Status::PARTICIPANT_STATUS_APPROVED)});
  s.session.grants.emplace();
  (void)engine::record_consent(*s.session.grants, "t", true);
  // The person's permission and recorded consent are in place, but without a grant they give no
  // effective rights, as the first snapshot shows.
  s.allowed["t"] = Access{true, true};
  // The lease is held throughout the test, so the changes in controlling below come from the
  // rights alone.
  s.lease.set_lease_holder(std::string("t"), 0);
  auto v = snapshot_view(s, 100, 0);
  EXPECT_EQ(v.participants[0].effective, (Access{false, false}));
  EXPECT_EQ(v.controlling, std::nullopt);
  // The first number is the expiry. At 4'999 the grant still counts and at 5'000 it does not, so
  // the comparison is strict.
  s.session.grants->grants["t"] = engine::GrantRecord{5'000, 0, true, true};
  v = snapshot_view(s, 4'999, 0);
  EXPECT_EQ(v.participants[0].effective, (Access{true, true}));
  EXPECT_EQ(v.controlling, "T");
  // A grant whose expiry is now no longer counts.
  v = snapshot_view(s, 5'000, 0);
  EXPECT_EQ(v.participants[0].effective, (Access{false, false}));
  EXPECT_EQ(v.controlling, std::nullopt);
}

TEST(View, CheckCodesAnUncommittedCodeIsShownAsNone) {
  CustomerState s;
  s.set_phase(Phase::session);
  s.set_participants({participant("a", "A", Status::PARTICIPANT_STATUS_APPROVED),
                      participant("b", "B", Status::PARTICIPANT_STATUS_APPROVED),
                      participant("c", "C", Status::PARTICIPANT_STATUS_APPROVED)});
  // Without an answer the three would not be listed as participants. They appear in the order they
  // were set, so a, b and c are at 0, 1 and 2 below.
  for (const char* id : {"a", "b", "c"}) s.allowed[id] = Access{true, false};
  s.check_codes.set_check_code("a", engine::CheckCodeChange::of("123456", true));
  // A second code that differs from the first replaces it and sets the renewed mark, which tells
  // the person that the number they may have compared before has changed.
  s.check_codes.set_check_code("a", engine::CheckCodeChange::of("654321", true));  // renewed
  // The false marks the code as not committed. The View then withholds the digits and reports
  // noCheckCode, just as it does for c, who has no code at all.
  s.check_codes.set_check_code("b", engine::CheckCodeChange::of("111222", false));
  s.check_codes.set_check_code("c", engine::CheckCodeChange::no_code(true));
  const auto v = snapshot_view(s, 0, 0);
  EXPECT_EQ(v.participants[0].check_code, "654 321");
  EXPECT_FALSE(v.participants[0].no_check_code);
  EXPECT_TRUE(v.participants[0].check_renewed);
  EXPECT_EQ(v.participants[1].check_code, std::nullopt);
  EXPECT_TRUE(v.participants[1].no_check_code);
  EXPECT_EQ(v.participants[2].check_code, std::nullopt);
  EXPECT_TRUE(v.participants[2].no_check_code);
}

TEST(View, AfterTheEnd) {
  auto s = busy_state();
  // A personal session keeps its see-first part after the end, so seeFirst below is an object with
  // a null ask. In an organization's session the whole part would be null.
  s.session_kind = kPersonalAccountCode;
  // Set so that the null ask after the end shows it was cleared and was not merely absent.
  s.see_first_ask.ask = ControlAsk{true, 0, "t1", true};
  // Starts from a state with something in every list, so each empty value below is the work of
  // this call or of the ended phase.
  finish_session_state(s, EndedBy::technician);
  const Json v = view_json(s);
  EXPECT_EQ(v["phase"], "ended");
  EXPECT_EQ(v["endedBy"], "technician");
  EXPECT_EQ(v["requests"], Json::array());
  EXPECT_EQ(v["participants"], Json::array());
  EXPECT_EQ(v["indicator"], false);
  EXPECT_EQ(v["restrictedTo"], nullptr);
  EXPECT_EQ(v["clipboardShared"], false);
  EXPECT_EQ(v["files"]["asking"], nullptr);
  EXPECT_EQ(v["files"]["canSendTo"], Json::array());
  EXPECT_EQ(v["files"]["transfers"].size(), 1u);  // what moved stays visible
  EXPECT_EQ(v["recording"], Json::parse(R"({"asking":null,"granted":[],"askingWith":false,"with":[]})"));
  EXPECT_EQ(v["sound"], v["recording"]);
  EXPECT_EQ(v["seeFirst"], Json::parse(R"({"asking":null})"));
  // Who asked for the help is kept, so the closing page can still name them.
  EXPECT_EQ(v["requestedBy"], "Tess");
}

TEST(View, RecordingAndSoundNameWhoHasWhat) {
  CustomerState s;
  s.set_phase(Phase::session);
  s.set_participants({participant("a", "Ann", Status::PARTICIPANT_STATUS_APPROVED),
                      participant("b", "Bo", Status::PARTICIPANT_STATUS_APPROVED)});
  // "With" names those who hold the other feature as well. Ann and Bo both have recording but only
  // Bo has sound, so "with" is Bo alone in both parts.
  s.session.recording.participants = {{"a", engine::FeatureEntry::on}, {"b", engine::FeatureEntry::on}};
  s.session.sound.participants = {{"b", engine::FeatureEntry::on}, {"x", engine::FeatureEntry::asking}};
  // The pending ids are tried in order. "gone" has no asking entry and is passed over, so x is the
  // one asked about. x has no recording, so asking_with is false.
  s.session.sound.pending = {"gone", "x"};
  const auto v = snapshot_view(s, 0, 0);
  EXPECT_EQ(v.recording.granted, (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ(v.recording.with, (std::vector<std::string>{"Bo"}));
  EXPECT_EQ(v.sound.asking, (NamedId{"x", ""}));  // asking, but unknown by name
  EXPECT_EQ(v.sound.granted, (std::vector<std::string>{"Bo"}));
  EXPECT_EQ(v.sound.with, (std::vector<std::string>{"Bo"}));
  EXPECT_FALSE(v.sound.asking_with);
}

TEST(View, GuestPart) {
  struct Case {
    std::string code;
    std::string shown;
  };
  // Groups of three, three and the rest, starting from six characters. Five characters stay as
  // they are, and exactly six keep the space after the second group with nothing behind it.
  for (const Case& c : {Case{"0123456789", "012 345 6789"}, Case{"12345", "12345"}, Case{"123456", "123 456 "}}) {
    EXPECT_EQ(group_share_code(c.code), c.shown);
  }
  CustomerState s;
  s.set_phase(Phase::session);
  s.guest.emplace();
  // Clipboard and chat are switched on in the state so that the false values below show the guest
  // rule overriding them.
  s.clipboard_allowed = true;
  s.chat_available = true;
  // A reference into the optional: emplacing the guest again would leave it dangling.
  auto& g = *s.guest;
  g.code = "0123456789";
  // The right number is one of the three choices. The View hands out the choices but has no key
  // that says which of them is right.
  g.check.right = 42;
  g.check.choices = {17, 42, 88};
  // Measured against the wall time, not now. At 40'000 there are 60'500 ms left, which the View
  // rounds down to 60 seconds.
  g.ends_at_ms = 100'500;
  auto v = snapshot_view(s, 1'000, 40'000);
  ASSERT_TRUE(v.guest);
  EXPECT_EQ(v.guest->code, "012 345 6789");
  EXPECT_EQ(v.guest->choices, (std::array<std::uint32_t, 3>{17, 42, 88}));
  EXPECT_FALSE(v.guest->matched);
  EXPECT_EQ(v.guest->control_ask, std::nullopt);
  EXPECT_EQ(v.guest->seconds_left, 60u);
  // Guests get no clipboard, no chat and no see-first part.
  EXPECT_FALSE(v.clipboard_allowed);
  EXPECT_FALSE(v.clipboard_shared);
  EXPECT_FALSE(v.chat.available);
  EXPECT_EQ(v.see_first, std::nullopt);
  // A right pick hides the choices; the time left stays at 0 after the end time.
  g.check.matched = true;
  // The wall time is 99'500 ms past the end. The unsigned count must stop at 0 and not wrap round
  // to a huge number.
  v = snapshot_view(s, 1'000, 200'000);
  EXPECT_EQ(v.guest->choices, std::nullopt);
  EXPECT_TRUE(v.guest->matched);
  EXPECT_EQ(v.guest->seconds_left, 0u);
}

// The wait before an Allow counts: 5000 ms until the window comes in front, then it runs down.
TEST(View, ControlAskWaits) {
  CustomerState s;
  s.set_phase(Phase::session);
  s.session_kind = kPersonalAccountCode;
  s.set_participants({participant("t", "T", Status::PARTICIPANT_STATUS_APPROVED)});
  s.allowed["t"] = Access{true, false};
  // The ask starts at 1'000 and its window is not in front.
  s.see_first_ask.ask = ControlAsk{false, 1'000, "t", true};
  // 8'000 ms have passed since the start, yet the full wait remains, because time does not count
  // while the window is behind others.
  EXPECT_EQ(snapshot_view(s, 9'000, 0).see_first->asking->wait_ms, 5000u);
  s.see_first_ask.ask->in_front = true;
  // 2'000 ms have passed since the start at 1'000, so 5'000 - 2'000 = 3'000 remain.
  EXPECT_EQ(snapshot_view(s, 3'000, 0).see_first->asking->wait_ms, 3000u);
  EXPECT_EQ(snapshot_view(s, 500, 0).see_first->asking->wait_ms, 5000u);  // a now before the start
  // Exactly 5'000 ms after the start nothing is left, and much later, on the next line, it is
  // still 0 and not a wrapped unsigned value.
  EXPECT_EQ(snapshot_view(s, 6'000, 0).see_first->asking->wait_ms, 0u);
  EXPECT_EQ(snapshot_view(s, 60'000, 0).see_first->asking->wait_ms, 0u);
  // Only a view-only participant can be asked about.
  s.allowed["t"] = Access{true, true};
  EXPECT_EQ(snapshot_view(s, 6'000, 0).see_first->asking, std::nullopt);
  // An organization's session has no see-first part at all.
  s.session_kind = kOrganizationCode;
  // Here the whole part is missing, whereas the check above had the part with no ask in it. The
  // optional has to be tested before reading asking.
  EXPECT_EQ(snapshot_view(s, 6'000, 0).see_first, std::nullopt);
}

// Every name the person reads passes the one display rule: nothing invisible or reordering,
// at most 64 characters.
TEST(View, NamesFromOutsideAreShownCleanedAndCapped) {
  // Two tricks in one name: a zero-width space inside a word, and an override that makes the
  // following text read backwards.
  const std::string spoof = "Micro\u200Bsoft Support\u202E deifirev";
  // The hidden character between two letters leaves a visible mark, so the result cannot pass for
  // the plain name. The one next to a space is dropped without a mark.
  const std::string cleaned = "Micro\uFFFDsoft Support deifirev";
  const std::string huge(3000, 'W');
  // 63 letters and the ellipsis make the 64. The limit counts characters and not bytes: the
  // ellipsis alone takes three bytes in UTF-8.
  const std::string capped = std::string(63, 'W') + "\u2026";
  CustomerState s = busy_state();
  s.organization->name = spoof;
  s.requested_by = huge;
  // t1 and t2 keep their ids, so the answer, grant, lease and recording ask from busy_state still
  // apply to the renamed people. "me" has no answer and is therefore not listed.
  s.set_participants({participant("t1", spoof, Status::PARTICIPANT_STATUS_APPROVED),
                      participant("t2", huge, Status::PARTICIPANT_STATUS_PENDING),
                      participant("me", "\u2067Me\u2069", Status::PARTICIPANT_STATUS_APPROVED)});
  s.chat_messages[0].sender_name = "\u2067Me\u2069\n";
  const Json v = view_json(s);
  EXPECT_EQ(v["organization"]["name"], cleaned);
  EXPECT_EQ(v["requestedBy"], capped);
  EXPECT_EQ(v["participants"][0]["name"], cleaned);
  EXPECT_EQ(v["requests"][0]["name"], capped);
  EXPECT_EQ(v["controlling"], cleaned) << "the indicator's name";
  EXPECT_EQ(v["chat"]["lines"][0]["from"], "Me");
  EXPECT_EQ(v["recording"]["asking"]["name"], cleaned);
}

// Hostile names as the person reads them beside a question: never empty, never the clean name
// a hidden character imitates, whatever part of the View carries them.
TEST(View, HostileNamesReadAsTheirFallbackOrWithAMark) {
  struct Case {
    const char* what;
    std::string name;
    std::string technician;    // as a request, a participant, a chat sender, requestedBy
    std::string organization;  // as the organization beside its badge
  };
  // Names with nothing visible left fall back to a fixed text that depends on whose name it is.
  // Names with something left keep it: a hidden character between letters becomes a mark, and a
  // blank that is not an ordinary space becomes one.
  const Case cases[] = {
      {"empty", "", "Unnamed technician", "Unnamed organization"},
      {"only zero-width", "\u200B\u200C\u200D\u2060", "Unnamed technician", "Unnamed organization"},
      {"only Braille blanks", "\u2800\u2800\u2800", "Unnamed technician", "Unnamed organization"},
      {"fillers, controls and an override", "\u3164\u0007\u202E \uFFA0", "Unnamed technician", "Unnamed organization"},
      {"a hidden character joins two words", "Micro\u200Bsoft Support", "Micro\uFFFDsoft Support",
       "Micro\uFFFDsoft Support"},
      {"a soft hyphen", "Pay\u00ADPal", "Pay\uFFFDPal", "Pay\uFFFDPal"},
      {"blanks between words", "Acme\u2800Support", "Acme Support", "Acme Support"},
  };
  for (const auto& c : cases) {
    CustomerState s = busy_state();
    s.organization->name = c.name;
    s.requested_by = c.name;
    s.set_participants({participant("t1", c.name, Status::PARTICIPANT_STATUS_APPROVED),
                        participant("t2", c.name, Status::PARTICIPANT_STATUS_PENDING)});
    // The line must come from the technician: busy_state's message is the person's own.
    s.chat_messages[0].sender_participant_id = "t1";
    s.chat_messages[0].sender_name = c.name;
    const Json v = view_json(s);
    EXPECT_EQ(v["organization"]["name"], c.organization) << c.what;
    // The badge is independent of the name, so a fallback name still stands beside the verified
    // state.
    EXPECT_EQ(v["organization"]["verification"], "domain") << c.what;
    EXPECT_EQ(v["requestedBy"], c.technician) << c.what;
    EXPECT_EQ(v["requests"][0]["name"], c.technician) << c.what;
    EXPECT_EQ(v["participants"][0]["name"], c.technician) << c.what;
    EXPECT_EQ(v["controlling"], c.technician) << c.what;
    EXPECT_EQ(v["chat"]["lines"][0]["from"], c.technician) << c.what;
    EXPECT_EQ(v["recording"]["asking"]["name"], c.technician) << c.what;
  }
  // A participant the state does not list still has no name at all where the page looks it up.
  CustomerState s = busy_state();
  // Both parts of an ask name an id that is not among the participants. The result is an empty
  // name and not the fallback, so a page can tell an unknown person from an unnamed one.
  s.session.recording.pending = {"nobody"};
  s.session.recording.participants = {{"nobody", engine::FeatureEntry::asking}};
  EXPECT_EQ(view_json(s)["recording"]["asking"]["name"], "");
}

// However many technicians the server lists as asking, only a few request cards are drawn at
// once; an answer brings the next one up.
TEST(View, OnlyTheFirstFewRequestsAreShownAtOnce) {
  CustomerState s = busy_state();
  std::vector<ses::Participant> many;
  for (int i = 0; i < 3074; ++i) many.push_back(participant("p" + std::to_string(i), "Tech " + std::to_string(i)));
  // Replaces busy_state's two people, so p0 is the first in line. The helper's defaults make
  // people who count as requests.
  s.set_participants(std::move(many));
  auto v = snapshot_view(s, 10'000, 1'000'000);
  // An ASSERT, because the lines below index into the list and take its last element.
  ASSERT_EQ(v.requests.size(), kRequestsShown);
  EXPECT_EQ(v.requests[0].id, "p0");
  EXPECT_EQ(v.requests.back().id, "p" + std::to_string(kRequestsShown - 1));
  // A refusal is an answer too: p0 leaves the requests although nothing was allowed. The window
  // moves on by one, from p0 up to p(N-1) to p1 up to pN, where N is kRequestsShown.
  s.allowed["p0"] = Access{false, false};
  v = snapshot_view(s, 10'000, 1'000'000);
  ASSERT_EQ(v.requests.size(), kRequestsShown);
  EXPECT_EQ(v.requests[0].id, "p1");
  EXPECT_EQ(v.requests.back().id, "p" + std::to_string(kRequestsShown));
}

TEST(View, TextsThatAreNotUtf8DoNotBreakTheJson) {
  CustomerState s;
  // The byte 0xff cannot occur in UTF-8, and the parser below would throw on it. The serializer
  // must replace it with U+FFFD, whose three bytes are EF BF BD.
  s.requested_by = std::string("bad \xff byte");
  const Json v = Json::parse(serialize_view(snapshot_view(s, 0, 0)));
  EXPECT_EQ(v["requestedBy"], "bad \xEF\xBF\xBD byte");
}


// Everything but the key is the same, so lines made here differ exactly when their keys do.
ChatLine chat_line(std::string key) { return ChatLine{std::move(key), "Tess", false, "text", 1, false}; }

std::vector<ChatLine> chat_lines(std::initializer_list<const char*> keys) {
  std::vector<ChatLine> out;
  for (const char* k : keys) out.push_back(chat_line(k));
  return out;
}

// Whatever the change, the kept lines and the lines sent after them make the new list.
TEST(ChatEdit, KeepsTheLongestRunOfEarlierLinesThatStartsTheNewList) {
  struct Case {
    const char* what;
    std::vector<ChatLine> before, after;
    std::size_t drop, keep;
  };
  auto pending = chat_line("pending:c1");
  pending.pending = true;
  auto with_pending = [&](std::vector<ChatLine> lines) {
    lines.push_back(pending);
    return lines;
  };
  // From a, b, c to b, c, d: drop 1 and keep 2, then d is sent. When a line lands in the middle or
  // before the pending one, the run ends there, and the lines after it are sent again even if the
  // page had them. With nothing in common both numbers are 0 and the whole new list is sent.
  const std::vector<Case> cases = {
      {"a line at the end", chat_lines({"a", "b"}), chat_lines({"a", "b", "c"}), 0, 2},
      {"the oldest trimmed and one more", chat_lines({"a", "b", "c"}), chat_lines({"b", "c", "d"}), 1, 2},
      {"an echo before the pending line", with_pending(chat_lines({"a"})), with_pending(chat_lines({"a", "b"})), 0, 1},
      {"the pending line echoed", with_pending(chat_lines({"a"})), chat_lines({"a", "b"}), 0, 1},
      {"a line in the middle", chat_lines({"a", "c"}), chat_lines({"a", "b", "c"}), 0, 1},
      {"a history of other lines", chat_lines({"a", "b"}), chat_lines({"x", "y"}), 0, 0},
      {"every line gone", chat_lines({"a", "b"}), {}, 0, 0},
      {"the first lines", {}, chat_lines({"a"}), 0, 0},
      {"nothing changed", chat_lines({"a", "b"}), chat_lines({"a", "b"}), 0, 2},
  };
  for (const auto& c : cases) {
    // The 7 is the revision the edit builds on, which must come back unchanged as its base.
    const ChatEdit edit = chat_edit(c.before, c.after, 7);
    EXPECT_EQ(edit, (ChatEdit{7, c.drop, c.keep})) << c.what;
    // Rebuilds the list the way a page would. The iterators need drop + keep to stay within the
    // old list.
    std::vector<ChatLine> made(c.before.begin() + edit.drop, c.before.begin() + edit.drop + edit.keep);
    made.insert(made.end(), c.after.begin() + edit.keep, c.after.end());
    EXPECT_EQ(made, c.after) << c.what;
  }
}

// A new line costs the windows that line, not the whole list again; a page that loads late
// still gets every line, named by the revision the following edits build on.
TEST(ViewPublication, ChatLinesGoOutAsEditsAndAPageLoadingLateGetsThemAll) {
  testing::Rig rig;
  auto& app = *rig.app;
  auto echo = [](std::string id) {
    ses::ChatMessage m;
    m.id = std::move(id);
    m.sender_participant_id = "t1";
    m.sender_name = "Tess";
    m.text = "line";
    return m;
  };
  // One state change followed by one publication, so each call stands for one View at the sink if
  // something visible changed.
  auto change = [&](auto f) {
    app.with_state(f);
    app.publish_view_if_changed();
  };
  // Reads the View published last, as its serialized text.
  auto sent = [&] { return Json::parse(serialize_view(rig.sink->views.back())); };
  auto keys = [](const Json& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["key"]);
    return out;
  };
  using Keys = std::vector<std::string>;

  app.publish_view_if_changed();
  ASSERT_EQ(rig.sink->views.size(), 1u);
  // The count starts at 0 and a page has nothing to build on yet, so there is no edit.
  EXPECT_EQ(sent()["chat"]["revision"], 0);
  EXPECT_EQ(sent()["chat"]["edit"], nullptr) << "the first View goes out whole";

  // Fills the history exactly to its limit without pushing anything out. The padded ids run from
  // m0000 to m0999.
  for (std::size_t i = 0; i < kChatHistoryLimit; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%04zu", i);
    change([&](CustomerState& s) { chat_received(s, echo(id), 1'000'000 * (i + 1)); });
  }
  // One View for the first publication and one for each line: no change was skipped and none went
  // out twice.
  ASSERT_EQ(rig.sink->views.size(), 1u + kChatHistoryLimit);
  Json last = sent();
  // Only the newest line travels. The edit builds on revision 999, keeps the 999 lines the page
  // has and leads to revision 1000.
  EXPECT_EQ(keys(last["chat"]["lines"]), Keys{"m0999"});
  EXPECT_EQ(last["chat"]["edit"], Json::parse(R"({"base": 999, "drop": 0, "keep": 999})"));
  EXPECT_EQ(last["chat"]["revision"], 1000);
  // The list behind this View holds 1000 lines, so the small size shows that they were not sent
  // again.
  EXPECT_LT(serialize_view(rig.sink->views.back()).size(), 4096u);

  // The next line pushes the oldest out.
  change([&](CustomerState& s) { chat_received(s, echo("m1000"), 2'000'000'000); });
  last = sent();
  EXPECT_EQ(keys(last["chat"]["lines"]), Keys{"m1000"});
  EXPECT_EQ(last["chat"]["edit"], Json::parse(R"({"base": 1000, "drop": 1, "keep": 999})"));

  // A change elsewhere sends no line at all and keeps the revision.
  change([](CustomerState& s) { s.notice = Notice::refused; });
  last = sent();
  EXPECT_TRUE(last["chat"]["lines"].empty());
  EXPECT_EQ(last["chat"]["revision"], 1001);
  EXPECT_EQ(last["chat"]["edit"], Json::parse(R"({"base": 1001, "drop": 0, "keep": 1000})"));

  // A page that loads now: every line, with the revision published last and no edit.
  const Json whole = Json::parse(app.view_json());
  EXPECT_EQ(whole["chat"]["lines"].size(), kChatHistoryLimit);
  EXPECT_EQ(whole["chat"]["lines"][0]["key"], "m0001");
  EXPECT_EQ(whole["chat"]["revision"], 1001);
  EXPECT_EQ(whole["chat"]["edit"], nullptr);
  // Lines not published yet have no revision: no edit can be built on them.
  app.with_state([](CustomerState& s) { s.pending_chat.push_back(PendingChatLine{"c1", "soon"}); });
  EXPECT_EQ(Json::parse(app.view_json())["chat"]["revision"], nullptr);
  // Publishing closes the gap: the whole View and the one just sent now carry the same revision,
  // so a page loaded here can apply the next edit.
  app.publish_view_if_changed();
  last = sent();
  EXPECT_EQ(keys(last["chat"]["lines"]), Keys{"pending:c1"});
  EXPECT_EQ(Json::parse(app.view_json())["chat"]["revision"], last["chat"]["revision"]);
}

}  // namespace
}  // namespace vq::customer
