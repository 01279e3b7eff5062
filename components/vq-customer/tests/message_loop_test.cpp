// The customer message loop: what the server's messages do to the state, what goes back to
// the server, and the reports sent once a second.
#include "vq-customer/message_loop.hpp"

#include <gtest/gtest.h>

#include "customer_rig.hpp"
#include "vq-customer/feature_answers.hpp"
#include "vq-customer/session_runner.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using engine::GrantRecord;
using Status = ses::ParticipantStatus;

struct GrantRig {
  Signer org{"org"};
  std::vector<app::VerifyingKey> keys{org.verifying_key()};
  CustomerState state;
  GrantRig() {
    state.session.grants.emplace();
    state.session_id = "s1";
  }
  std::size_t apply(const ses::GrantUpdate& update, std::uint64_t now = 5'000) {
    apply_grant_update(state, update, keys, now);
    return state.session.grants->grants.size();
  }
};

// Only a grant this session's trusted key signed, as received, and that makes sense, counts.
TEST(Grants, OnlyWellSignedGrantsForThisSessionAreTaken) {
  struct Case {
    const char* what;
    std::function<void(ses::SignedGrant&, Signer&, Signer&)> spoil;
    bool taken;
  };
  const Case cases[] = {
      {"well signed", [](auto&, auto&, auto&) {}, true},
      {"unknown key id", [](ses::SignedGrant& s, auto&, auto&) { s.key_id = "other"; }, false},
      {"short signature", [](ses::SignedGrant& s, auto&, auto&) { s.signature.pop_back(); }, false},
      {"flipped signature bit", [](ses::SignedGrant& s, auto&, auto&) { s.signature[10] ^= 1; }, false},
      {"grant bytes changed after signing", [](ses::SignedGrant& s, auto&, auto&) { s.grant.back() ^= 1; }, false},
      {"signed by a stranger under our key id",
       [](ses::SignedGrant& s, auto&, Signer& stranger) { s.signature = stranger.sign(full_grant("a")).signature; },
       false},
      {"another session", [](ses::SignedGrant& s, Signer& org, auto&) { s = org.sign(full_grant("a", "s2")); }, false},
      {"expires when issued",
       [](ses::SignedGrant& s, Signer& org, auto&) {
         auto g = full_grant("a");
         g.expires_at = g.issued_at;
         s = org.sign(g);
       },
       false},
      {"not a grant",
       [](ses::SignedGrant& s, Signer& org, auto&) {
         s.grant = {0xff, 0xff, 0xff};
         s.signature = org.sign(full_grant("a")).signature;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GrantRig rig;
    Signer stranger("org");
    // An earlier grant of the participant stays when a later one is ignored.
    rig.state.session.grants->grants["a"] = GrantRecord{1'000, 0, true, false};
    ses::GrantUpdate update;
    update.grants.push_back(rig.org.sign(full_grant("a")));
    c.spoil(update.grants[0], rig.org, stranger);
    rig.apply(update);
    EXPECT_EQ(rig.state.session.grants->grants.at("a").expires_at, c.taken ? 65'000u : 1'000u);
  }
}

TEST(Grants, AGrantCountsAtMostAMinuteAndMapsItsRights) {
  GrantRig rig;
  auto view_only = full_grant("v");
  view_only.can_control = false;
  auto short_one = full_grant("s");
  short_one.expires_at = short_one.issued_at + 10'000;
  auto blind = full_grant("b");
  blind.can_view = false;
  ses::GrantUpdate update;
  update.grants = {rig.org.sign(full_grant("a")), rig.org.sign(view_only), rig.org.sign(short_one),
                   rig.org.sign(blind)};
  ASSERT_EQ(rig.apply(update, 5'000), 4u);
  const auto& grants = rig.state.session.grants->grants;
  EXPECT_EQ(grants.at("a"), (GrantRecord{65'000, 0x1f, true, true}));
  // Hiding the screen needs control as well; the rest needs view.
  EXPECT_EQ(grants.at("v"), (GrantRecord{65'000, 0x1d, true, false}));
  EXPECT_EQ(grants.at("s").expires_at, 15'000u);
  EXPECT_EQ(grants.at("b"), (GrantRecord{65'000, 0x01, false, false}));
  // Near the end of the clock the expiry saturates.
  ses::GrantUpdate late;
  late.grants = {rig.org.sign(full_grant("z"))};
  rig.apply(late, UINT64_MAX - 10);
  EXPECT_EQ(rig.state.session.grants->grants.at("z").expires_at, UINT64_MAX);
}

// In a guest session the grant gives no extra rights: no files, privacy screen, recording,
// sound or windows for the guest, whatever it says.
TEST(Grants, AGuestGetsNoExtraRights) {
  for (auto binding : {engine::GrantBinding::unbound, engine::GrantBinding::bound}) {
    GrantRig rig;
    rig.state.session.grants.emplace(binding);
    ses::GrantUpdate update;
    update.grants = {rig.org.sign(full_grant("g"))};
    rig.apply(update);
    EXPECT_EQ(rig.state.session.grants->grants.at("g"), (GrantRecord{65'000, 0, true, true}));
  }
}

TEST(Grants, ARevokedParticipantLosesConsentGrantAnswerAndQuestionAtOnce) {
  GrantRig rig;
  ASSERT_TRUE(engine::record_consent(*rig.state.session.grants, "a", true).ok());
  rig.state.allowed["a"] = Access{true, false};
  rig.state.see_first_ask.ask = ControlAsk{true, 0, "a", true};
  ses::GrantUpdate first;
  first.grants = {rig.org.sign(full_grant("a")), rig.org.sign(full_grant("b"))};
  ASSERT_EQ(rig.apply(first), 2u);
  ses::GrantUpdate second;
  second.revoked_participant_ids = {"a"};
  second.grants = {rig.org.sign(full_grant("a"))};  // a grant in the same update does not bring it back
  rig.apply(second);
  EXPECT_EQ(rig.state.session.grants->grants.count("a"), 0u);
  EXPECT_EQ(rig.state.session.grants->consents.count("a"), 0u);
  EXPECT_EQ(rig.state.allowed.count("a"), 0u);
  EXPECT_EQ(rig.state.see_first_ask.ask, std::nullopt);
  EXPECT_EQ(rig.state.session.grants->grants.count("b"), 1u);
  // A closed table takes nothing more; without a table nothing is looked at.
  engine::close_grant_table(*rig.state.session.grants);
  EXPECT_EQ(rig.apply(first), 0u);
  rig.state.session.grants.reset();
  EXPECT_FALSE(apply_grant_update(rig.state, first, rig.keys, 0));
}

TEST(Snapshot, KeepsTechniciansAndTheSessionsSettings) {
  CustomerState s;
  s.session_id = "s1";
  s.session.grants.emplace(engine::GrantBinding::none);
  s.session_kind = kOrganizationCode;
  s.organization = OrganizationInfo{"Old", Verification::email, std::nullopt,
                                    signal::Branding{"Acme", "acme.example", {}, {}, {}}};
  ASSERT_TRUE(engine::record_consent(*s.session.grants, "gone", false).ok());
  s.allowed["gone"] = Access{true, false};
  auto snap = snapshot_of({participant("me", "", Status::PARTICIPANT_STATUS_APPROVED, true,
                                       ses::ParticipantKind::PARTICIPANT_KIND_CUSTOMER),
                           participant("t2", "Two", Status::PARTICIPANT_STATUS_APPROVED, false),
                           participant("t1", "One"),
                           participant("gone", "Gone", Status::PARTICIPANT_STATUS_LEFT),
                           participant("g", "Guest", Status::PARTICIPANT_STATUS_PENDING, true,
                                       ses::ParticipantKind::PARTICIPANT_KIND_GUEST)},
                          ses::OrganizationVerification::ORGANIZATION_VERIFICATION_PERSONAL);
  snap.file_transfer_allowed = false;
  snap.input_policy = ::velmarquin::input::v1::InputPolicy::INPUT_POLICY_FREE_FOR_ALL;
  snap.personal_email = "p@example.com";
  snap.restricted_to_participant_id = "t1";
  apply_session_snapshot(s, snap);
  ASSERT_EQ(s.participants.size(), 3u);
  EXPECT_EQ(s.participants[0].participant_id, "t2");
  EXPECT_EQ(s.participants[1].participant_id, "t1");
  ASSERT_EQ(s.session.participants.size(), 3u);  // the engine's copy follows
  EXPECT_FALSE(s.session.participants[0].online);
  EXPECT_TRUE(s.clipboard_allowed);
  EXPECT_FALSE(s.file_transfer_allowed);
  EXPECT_TRUE(s.free_for_all);
  EXPECT_EQ(s.restricted_to, std::nullopt);  // the server's restriction is not the person's
  // A participant that left loses its consent and answer.
  EXPECT_EQ(s.session.grants->consents.count("gone"), 0u);
  EXPECT_EQ(s.allowed.count("gone"), 0u);
  // A personal account: its e-mail, the branding kept, and control is asked after seeing.
  EXPECT_EQ(s.organization->verification, Verification::personal);
  EXPECT_EQ(s.organization->email, "p@example.com");
  ASSERT_TRUE(s.organization->branding);
  EXPECT_EQ(s.session_kind, kPersonalAccountCode);
}

// A snapshot carrying another session's id changes nothing, in the state or on screen.
TEST(Snapshot, AnotherSessionsSnapshotIsRefused) {
  CustomerState s;
  s.session_id = "s1";
  s.session_kind = kOrganizationCode;
  ASSERT_TRUE(apply_session_snapshot(s, snapshot_of({participant("t1", "Tess")})));
  auto other = snapshot_of({participant("x1", "Mallory"), participant("x2", "Eve")},
                           ses::OrganizationVerification::ORGANIZATION_VERIFICATION_PERSONAL);
  other.session_id = "s2";
  other.organization_name = "Other Org";
  other.clipboard_allowed = false;
  EXPECT_FALSE(apply_session_snapshot(s, other));
  ASSERT_EQ(s.participants.size(), 1u);
  EXPECT_EQ(s.participants[0].participant_id, "t1");
  EXPECT_EQ(s.organization->name, "Acme Support");
  EXPECT_TRUE(s.clipboard_allowed);
  EXPECT_EQ(s.session_kind, kOrganizationCode);
}

TEST(Snapshot, AGuestSessionListsOnlyItsGuestAndKeepsTheEarlierEndTime) {
  CustomerState s;
  s.session_id = "s1";
  s.guest.emplace();
  s.guest->ends_at_ms = 5'000;
  auto snap = snapshot_of({participant("t", "Tech"),
                           participant("g1", "G1", Status::PARTICIPANT_STATUS_PENDING, true,
                                       ses::ParticipantKind::PARTICIPANT_KIND_GUEST),
                           participant("g2", "G2", Status::PARTICIPANT_STATUS_PENDING, true,
                                       ses::ParticipantKind::PARTICIPANT_KIND_GUEST)});
  snap.ends_at = 9'000;
  apply_session_snapshot(s, snap);
  EXPECT_EQ(s.participants.size(), 2u);
  EXPECT_EQ(s.guest->ends_at_ms, 5'000u);
  EXPECT_FALSE(s.clipboard_allowed);
  EXPECT_FALSE(s.file_transfer_allowed);
  EXPECT_EQ(s.organization, std::nullopt);
  s.guest->participant = "g2";
  snap.ends_at = 4'000;
  apply_session_snapshot(s, snap);
  ASSERT_EQ(s.participants.size(), 1u);
  EXPECT_EQ(s.participants[0].participant_id, "g2");
  EXPECT_EQ(s.guest->ends_at_ms, 4'000u);
}

TEST(ControlAsked, OnlyAPersonalAccountsViewerOrTheMatchedGuestRaisesAQuestion) {
  struct Case {
    const char* what;
    std::uint8_t kind;
    Access access;
    Phase phase;
    bool raised;
  };
  const Case cases[] = {
      {"personal, view only, session", kPersonalAccountCode, {true, false}, Phase::session, true},
      {"organization, view only", kOrganizationCode, {true, false}, Phase::session, false},
      {"personal, already controls", kPersonalAccountCode, {true, true}, Phase::session, false},
      {"personal, reconnecting", kPersonalAccountCode, {true, false}, Phase::reconnecting, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CustomerState s;
    s.set_phase(c.phase);
    s.session_kind = c.kind;
    s.allowed["t"] = c.access;
    apply_control_asked(s, "t", 100);
    EXPECT_EQ(s.see_first_ask.ask.has_value(), c.raised);
  }
  CustomerState g;
  g.set_phase(Phase::session);
  g.guest.emplace();
  g.guest->participant = "g";
  apply_control_asked(g, "g", 100);
  EXPECT_FALSE(g.guest->control_ask.ask);  // not before the right number was picked
  g.guest->check.matched = true;
  apply_control_asked(g, "x", 100);
  EXPECT_FALSE(g.guest->control_ask.ask);
  apply_control_asked(g, "g", 100);
  ASSERT_TRUE(g.guest->control_ask.ask);
  EXPECT_TRUE(g.guest->control_ask.ask->asked);
}

// A session on the rig with one technician allowed to view and control, and grants.
struct LoopRig : Rig {
  explicit LoopRig(std::uint32_t minor = 36) {
    connector->script = {minor};
    connector->snapshot = snapshot_of({participant("t1", "Tess"), participant("t2", "Ravi")});
  }
  void let_in(const std::string& id) {
    decide(*app, id, true, true);
    grant(id);
  }
};

TEST(Loop, AStraySnapshotOfAnotherSessionChangesNothing) {
  LoopRig rig;
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : rig.view().requests) out.push_back(p.id);
    return out;
  };
  rig.then([&] {
    EXPECT_EQ(ids(), (std::vector<std::string>{"t1", "t2"}));
    auto stray = snapshot_of({participant("x1", "Mallory")});
    stray.session_id = "another";
    rig.link().push(signal::event::SessionUpdate{stray});
  });
  rig.then([&] {
    EXPECT_EQ(ids(), (std::vector<std::string>{"t1", "t2"}));
    rig.snapshot({participant("t2", "Ravi")});
  });
  rig.then([&] {
    EXPECT_EQ(ids(), (std::vector<std::string>{"t2"}));
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
}

TEST(Loop, DecisionsRestrictionsAndAnswersGoToTheServer) {
  LoopRig rig(32);
  rig.then([&] {
    rig.let_in("t1");
    restrict_control(*rig.app, std::string("t1"));
    rig.app->send_driver_command(command::AnswerControl{"t1", 120, false, false});
  });
  rig.then([&] {
    EXPECT_EQ(rig.engine().changes > 0, true);
    restrict_control(*rig.app, std::nullopt);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  auto& link = rig.link();
  EXPECT_EQ(link.sent_of<ses::ConsentDecision>(), (std::vector<ses::ConsentDecision>{{"t1", true, true, true}}));
  const auto restricts = link.sent_of<ses::RestrictControl>();
  ASSERT_EQ(restricts.size(), 3u);  // after authentication, then the person's two
  EXPECT_EQ(restricts[0].participant_id, "");
  EXPECT_EQ(restricts[1].participant_id, "t1");
  EXPECT_EQ(restricts[2].participant_id, "");
  EXPECT_EQ(link.sent_of<ses::ControlAnswer>(), (std::vector<ses::ControlAnswer>{{"t1", false, 120, false}}));
}

TEST(Loop, SignalsAndIceServersPassBetweenServerAndEngine) {
  for (std::uint32_t minor : {36u, 25u}) {
    SCOPED_TRACE(minor);
    LoopRig rig(minor);
    rig.then([&] {
      ses::Signal answer;
      answer.from_participant_id = "t1";
      answer.set_sdp_answer("v=0");
      rig.link().push(signal::event::Signal{answer});
      rig.link().push(signal::event::Signal{ses::Signal{}});  // no payload: dropped
      ses::IceServers ice;
      ice.servers = {ses::IceServer{{"turn:relay"}, "u", "p"}};
      rig.link().push(signal::event::IceServers{ice});
      auto& out = rig.engine().outgoing();
      out.push(engine::OutgoingSignal{"t1", engine::SignalKind::check_request, "abc"});
      out.push(engine::OutgoingSignal{"t1", engine::SignalKind::sdp_offer, "offer"});
    });
    rig.then([&] { end_session_now(*rig.app); });
    rig.run("0123456789");
    auto& e = rig.engine();
    ASSERT_EQ(e.signals.size(), 1u);
    EXPECT_EQ(e.signals[0].first, "t1");
    EXPECT_EQ(*e.signals[0].second.sdp_answer(), "v=0");
    ASSERT_EQ(e.ice.size(), 1u);
    EXPECT_EQ(e.ice[0][0].urls[0], "turn:relay");
    const auto sent = rig.link().sent_of<ses::Signal>();
    // Check requests need minor 26; the offer goes to every server.
    ASSERT_EQ(sent.size(), minor >= 26 ? 2u : 1u);
    EXPECT_EQ(sent.back().to_participant_id, "t1");
    EXPECT_EQ(*sent.back().sdp_offer(), "offer");
  }
}

// The reports the engine queued, each only when the server knows the message.
TEST(Loop, ReportsAreSentOnceASecondAndOnlyWhenTheServerKnowsThem) {
  struct Case {
    std::uint32_t minor;
    std::size_t switches, previews, windows, recording, sound, files;
  };
  for (const auto& c : {Case{36, 1, 1, 1, 1, 1, 1}, Case{24, 1, 0, 0, 1, 0, 1}, Case{19, 0, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(c.minor);
    LoopRig rig(c.minor);
    rig.then([&] {
      auto host = rig.app->current_host();
      host->report_display_switch("t1", 2);
      host->report_previews_started("t1");
      host->report_window_opened("t1", 3);
      host->record_file_transfer(ses::FileTransferRecord{"t1", {}, 10, {}, false});
      rig.app->with_state([](CustomerState& s) {
        s.session.feature_changes.push_back({engine::FeatureKind::recording, "t1", false, 2});
        s.session.feature_changes.push_back({engine::FeatureKind::sound, "t1", false, 2});
      });
    });
    rig.at_ms(1'500, [&] { end_session_now(*rig.app); });
    rig.run("0123456789");
    auto& link = rig.link();
    EXPECT_EQ(link.sent_of<ses::DisplaySwitch>().size(), c.switches);
    EXPECT_EQ(link.sent_of<ses::PreviewsStarted>().size(), c.previews);
    EXPECT_EQ(link.sent_of<ses::WindowOpened>().size(), c.windows);
    EXPECT_EQ(link.sent_of<ses::RecordingChange>().size(), c.recording);
    EXPECT_EQ(link.sent_of<ses::SoundChange>().size(), c.sound);
    EXPECT_EQ(link.sent_of<ses::FileTransferRecord>().size(), c.files);
  }
}

// A lease handed over is reported at once; a holder who lets go and takes the lease back within
// 30 s is never reported released; one released for 30 s is.
TEST(Loop, ControlChangesFollowTheLease) {
  LoopRig rig;
  std::vector<ses::ControlChange> at_8s;
  rig.then([&] {
    auto host = rig.app->current_host();
    host->set_lease_holder(std::string("t1"));
    host->set_lease_holder(std::string("t2"));
  });
  rig.at_ms(2'000, [&] { rig.app->current_host()->set_lease_holder(std::nullopt); });
  rig.at_ms(20'000, [&] { rig.app->current_host()->set_lease_holder(std::string("t2")); });
  rig.at_ms(21'000, [&] { rig.app->current_host()->set_lease_holder(std::nullopt); });
  rig.at_ms(50'500, [&] { at_8s = rig.link().sent_of<ses::ControlChange>(); });
  rig.at_ms(51'500, [&] { end_session_now(*rig.app); });
  rig.run("0123456789");
  const std::vector<ses::ControlChange> handover{{"t1", true}, {"t1", false}, {"t2", true}};
  EXPECT_EQ(at_8s, handover);
  auto all = rig.link().sent_of<ses::ControlChange>();
  auto expected = handover;
  expected.push_back({"t2", false});
  EXPECT_EQ(all, expected);
}

TEST(Loop, TheEndReleasesTheControllerAtOnce) {
  LoopRig rig;
  rig.then([&] { rig.app->current_host()->set_lease_holder(std::string("t1")); });
  rig.at_ms(1'200, [&] { end_session_now(*rig.app); });
  rig.run("0123456789");
  EXPECT_EQ(rig.link().sent_of<ses::ControlChange>(),
            (std::vector<ses::ControlChange>{{"t1", true}, {"t1", false}}));
}

TEST(Loop, ChatEchoHistoryRefusalsAndOldServers) {
  LoopRig rig;
  auto msg = [](std::string id, std::string client = "", std::string from = "t1") {
    ses::ChatMessage m;
    m.id = std::move(id);
    m.sender_participant_id = from;
    m.sender_name = from == "me" ? "Me" : "Tess";
    m.text = "text " + m.id;
    m.client_id = std::move(client);
    return m;
  };
  rig.then([&] {
    EXPECT_TRUE(send_chat(*rig.app, "  hello  "));
    EXPECT_TRUE(send_chat(*rig.app, "second"));
  });
  rig.then([&] {
    const auto v = rig.view();
    ASSERT_EQ(v.chat.lines.size(), 2u);
    EXPECT_TRUE(v.chat.lines[0].pending);
    const auto sends = rig.link().sent_of<ses::ChatSend>();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].text, "hello");
    // The echo of the first line replaces its pending line.
    rig.link().push(signal::event::ChatMessage{msg("b", sends[0].client_id, "me")});
    rig.link().push(signal::event::ChatMessage{msg("b", sends[0].client_id, "me")});  // twice: held once
    rig.link().push(signal::event::ChatMessage{msg("a")});
  });
  rig.then([&] {
    const auto v = rig.view();
    ASSERT_EQ(v.chat.lines.size(), 3u);
    // In the order the lines came, whatever their ids.
    EXPECT_EQ(v.chat.lines[0].key, "b");
    EXPECT_EQ(v.chat.lines[1].key, "a");
    EXPECT_TRUE(v.chat.lines[0].mine);
    EXPECT_FALSE(v.chat.lines[1].mine);
    EXPECT_TRUE(v.chat.lines[2].pending);
    // The server's refusal drops every pending line.
    rig.link().push(signal::event::ErrorReply{0, "Too many chat messages"});  // other case: ignored
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().chat.notice, std::nullopt);
    rig.link().push(signal::event::ErrorReply{0, "too many chat messages"});
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().chat.notice, ChatNotice::too_fast);
    EXPECT_EQ(rig.view().chat.lines.size(), 2u);
    // History replaces the lines, in its order (the order written), the first of equal ids kept.
    auto first_c = msg("c");
    auto second_c = msg("c");
    second_c.text = "later";
    rig.link().push(signal::event::ChatHistory{{msg("d"), first_c, msg("a"), second_c}});
  });
  rig.then([&] {
    const auto v = rig.view();
    ASSERT_EQ(v.chat.lines.size(), 3u);
    EXPECT_EQ(v.chat.lines[0].key, "d");
    EXPECT_EQ(v.chat.lines[1].text, "text c");
    EXPECT_EQ(v.chat.lines[2].key, "a");
    end_session_now(*rig.app);
  });
  rig.run("0123456789");

  // Below minor 7 no chat is offered, and a line that reaches the loop is not sent.
  LoopRig old(6);
  old.then([&] {
    EXPECT_FALSE(old.view().chat.available);
    EXPECT_FALSE(send_chat(*old.app, "hi"));
    old.app->with_state([](CustomerState& s) { s.pending_chat.push_back({"c1", "hi"}); });
    old.app->send_driver_command(command::SendChat{"c1", "hi"});
  });
  old.then([&] {
    EXPECT_TRUE(old.view().chat.lines.empty());
    EXPECT_EQ(old.view().chat.notice, ChatNotice::not_sent);
    end_session_now(*old.app);
  });
  old.run("0123456789");
  EXPECT_TRUE(old.link().sent_of<ses::ChatSend>().empty());
}

// Each sender's lines are taken at a person's pace (a burst of 20, then one a second); the rest
// is dropped, counted in the View and logged once a second. Senders the session does not list
// share one allowance; this computer's own echoes have theirs.
TEST(Loop, IncomingChatIsRateLimitedPerSenderAndTheExcessCounted) {
  LoopRig rig;
  auto line = [](std::string id, std::string from) {
    ses::ChatMessage m;
    m.id = std::move(id);
    m.sender_participant_id = std::move(from);
    m.text = "x";
    return m;
  };
  auto burst = [&](char tag, int n, std::function<std::string(int)> from) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%c%04d", tag, i);
      rig.link().push(signal::event::ChatMessage{line(id, from(i))});
    }
  };
  auto count = [&](char tag) {
    const auto v = rig.view();
    return std::count_if(v.chat.lines.begin(), v.chat.lines.end(), [&](const ChatLine& l) { return l.key[0] == tag; });
  };
  rig.at_ms(2'000, [&] {
    burst('a', 25, [](int) { return "t1"; });
    burst('b', 3, [](int) { return "t2"; });
    burst('c', 25, [](int i) { return "forged-" + std::to_string(i); });
    burst('d', 2, [](int) { return "me"; });
  });
  rig.at_ms(2'500, [&] {
    EXPECT_EQ(count('a'), 20);
    EXPECT_EQ(count('b'), 3);
    EXPECT_EQ(count('c'), 20);
    EXPECT_EQ(count('d'), 2);
    EXPECT_EQ(rig.view().chat.dropped, 10u);
    EXPECT_EQ(rig.sink->views.back().chat.dropped, 10u) << "the count is published";
    burst('e', 1, [](int) { return "t1"; });  // still too soon
  });
  rig.at_ms(3'000, [&] {
    EXPECT_EQ(count('e'), 0);
    burst('f', 2, [](int) { return "t1"; });  // one line a second: the first is taken
  });
  rig.at_ms(3'100, [&] {
    EXPECT_EQ(count('f'), 1);
    EXPECT_EQ(rig.view().chat.dropped, 12u);
    // The connection's first history is the server's catch-up: taken whole, nothing charged.
    std::vector<ses::ChatMessage> history;
    for (const auto& l : rig.view().chat.lines) history.push_back(line(l.key, "t1"));
    for (int i = 0; i < 25; ++i) history.push_back(line("g" + std::to_string(100 + i), "t1"));
    rig.link().push(signal::event::ChatHistory{history});
  });
  rig.at_ms(3'200, [&] {
    EXPECT_EQ(count('a'), 20);
    EXPECT_EQ(count('g'), 25);
    EXPECT_EQ(rig.view().chat.dropped, 12u);
    // A later one on the same connection: the lines held stay; new ones count against their
    // senders as live lines do.
    std::vector<ses::ChatMessage> history;
    for (const auto& l : rig.view().chat.lines) history.push_back(line(l.key, "t1"));
    for (int i = 0; i < 25; ++i) history.push_back(line("h" + std::to_string(100 + i), "t2"));
    rig.link().push(signal::event::ChatHistory{history});
  });
  rig.at_ms(3'300, [&] {
    EXPECT_EQ(count('g'), 25);
    EXPECT_EQ(count('h'), 18) << "t2 had used 3 of its 20, and a second has passed since";
    EXPECT_EQ(rig.view().chat.dropped, 19u);
    end_session_now(*rig.app);
  });
  ::testing::internal::CaptureStderr();
  rig.run("0123456789");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("chat lines dropped for coming too fast"), std::string::npos) << log;
}

// The support window names the folder this computer saves received files in, as the session
// found it.
TEST(Loop, TheViewNamesTheFolderReceivedFilesAreSavedIn) {
  LoopRig rig;
  rig.app->services().hooks.received_file_storage = [] {
    return std::optional<std::filesystem::path>("/home/ada/Downloads/Velmarquin");
  };
  rig.then([&] {
    EXPECT_EQ(rig.view().receive_folder, "/home/ada/Downloads/Velmarquin");
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
}

// Pending lines and the history survive a reconnection; the new connection's history replaces it.
// What a technician wrote while the person was away all shows, however much, and the flood
// limit of live lines is where it was.
TEST(Loop, ChatAcrossAReconnection) {
  LoopRig rig;
  auto from_t1 = [](std::string id) {
    ses::ChatMessage m;
    m.id = std::move(id);
    m.sender_participant_id = "t1";
    m.text = m.id;
    return m;
  };
  std::vector<ses::ChatMessage> written;  // by t1, before and during the outage
  rig.then([&] {
    ses::ChatMessage m;
    m.id = "a";
    m.text = "before";
    rig.link().push(signal::event::ChatMessage{m});
    send_chat(*rig.app, "pending");
    // t1 uses up its burst before the outage.
    for (int i = 0; i < 20; ++i) {
      written.push_back(from_t1("live-" + std::to_string(i)));
      rig.link().push(signal::event::ChatMessage{written.back()});
    }
  });
  rig.at_ms(1'000, [&] { rig.link().drop(); });
  rig.then([&] {
    const auto v = rig.view();
    EXPECT_EQ(v.phase, Phase::reconnecting);
    EXPECT_FALSE(v.chat.available);
    ASSERT_EQ(v.chat.lines.size(), 22u);
    EXPECT_TRUE(v.chat.lines[21].pending);
  });
  rig.at_ms(3'000, [&] {
    EXPECT_EQ(rig.view().phase, Phase::session);
    ses::ChatMessage a, b;
    a.id = "a";
    a.text = "before";
    b.id = "b";
    b.text = "pending";
    b.client_id = rig.connector->links[0]->sent_of<ses::ChatSend>()[0].client_id;
    std::vector<ses::ChatMessage> history{a, b};
    for (int i = 0; i < 45; ++i) written.push_back(from_t1("away-" + std::to_string(i)));
    history.insert(history.end(), written.begin(), written.end());
    rig.link().push(signal::event::ChatHistory{history});
  });
  rig.then([&] {
    const auto v = rig.view();
    ASSERT_EQ(v.chat.lines.size(), 2u + written.size());
    EXPECT_FALSE(v.chat.lines[1].pending);
    EXPECT_EQ(v.chat.lines[1].text, "pending");
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(v.chat.lines[2 + i].text, written[i].text);
    EXPECT_EQ(v.chat.dropped, 0u);
    // Live lines after it: t1's allowance is what the seconds since its burst gave back.
    for (int i = 0; i < 5; ++i) rig.link().push(signal::event::ChatMessage{from_t1("after-" + std::to_string(i))});
  });
  rig.then([&] {
    const auto v = rig.view();
    EXPECT_EQ(v.chat.lines.size(), 2u + written.size() + 3u);
    EXPECT_EQ(v.chat.dropped, 2u);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
}

// Recording and sound questions the person does not answer are declined after 30 s.
TEST(Loop, AnUnansweredRecordingQuestionIsDeclined) {
  LoopRig rig;
  rig.then([&] {
    rig.let_in("t1");
    note_window_focus(*rig.app, false);
  });
  rig.then([&] { rig.app->current_host()->request_feature(engine::FeatureKind::recording, "t1", true); });
  rig.then([&] { EXPECT_TRUE(rig.view().recording.asking); });
  // The person looks at the window 5 s later; the answer time runs from then.
  rig.at_ms(5'000, [&] { note_window_focus(*rig.app, true); });
  rig.at_ms(34'000, [&] { EXPECT_TRUE(rig.view().recording.asking); });
  rig.at_ms(36'000, [&] {
    EXPECT_FALSE(rig.view().recording.asking);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  const auto changes = rig.link().sent_of<ses::RecordingChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].on);
  EXPECT_EQ(changes[0].reason, ses::RecordingReason::RECORDING_REASON_CUSTOMER_DECLINED);
}

// A question the person never brought to the front is withdrawn as not shown after 10 s.
TEST(Loop, AQuestionNobodySawIsWithdrawnAsNotShown) {
  LoopRig rig;
  rig.then([&] {
    rig.let_in("t1");
    note_window_focus(*rig.app, false);
  });
  rig.then([&] { rig.app->current_host()->request_feature(engine::FeatureKind::sound, "t1", true); });
  rig.at_ms(9'000, [&] { EXPECT_TRUE(rig.view().sound.asking); });
  rig.at_ms(12'000, [&] {
    EXPECT_FALSE(rig.view().sound.asking);
    rig.app->with_state([](CustomerState& s) { EXPECT_EQ(s.session.sound.not_shown.count("t1"), 1u); });
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  EXPECT_TRUE(rig.link().sent_of<ses::SoundChange>().empty());
}

// Features stop for a participant who is no longer allowed them, and for everyone at the end.
TEST(Loop, FeaturesEndWithTheGrantAndWithTheSession) {
  LoopRig rig;
  rig.then([&] {
    rig.let_in("t1");
    rig.let_in("t2");
    note_window_focus(*rig.app, true);
  });
  rig.then([&] {
    auto host = rig.app->current_host();
    host->request_feature(engine::FeatureKind::sound, "t1", true);
    host->request_feature(engine::FeatureKind::sound, "t2", true);
  });
  rig.then([&] {
    answer_feature_request(*rig.app, engine::FeatureKind::sound, "t1", true);
    answer_feature_request(*rig.app, engine::FeatureKind::sound, "t2", true);
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().sound.granted, (std::vector<std::string>{"Tess", "Ravi"}));
    ses::GrantUpdate revoke;
    revoke.revoked_participant_ids = {"t2"};
    rig.link().push(signal::event::GrantUpdate{revoke});
  });
  rig.at_ms(2'500, [&] {
    EXPECT_EQ(rig.view().sound.granted, (std::vector<std::string>{"Tess"}));
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  const auto changes = rig.link().sent_of<ses::SoundChange>();
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (ses::SoundChange{"t1", true, ses::SoundReason::SOUND_REASON_TECHNICIAN}));
  EXPECT_EQ(changes[1], (ses::SoundChange{"t2", true, ses::SoundReason::SOUND_REASON_TECHNICIAN}));
  EXPECT_EQ(changes[2], (ses::SoundChange{"t2", false, ses::SoundReason::SOUND_REASON_NOT_ALLOWED}));
  // The end of the session stops it for the rest in the last reports.
  EXPECT_EQ(changes[3], (ses::SoundChange{"t1", false, ses::SoundReason::SOUND_REASON_ENDED}));
  rig.app->with_state([](CustomerState& s) { EXPECT_TRUE(s.session.sound.participants.empty()); });
}

// A grant received at 0 counts for 60 s, whatever the server says, unless a new one comes.
TEST(Loop, GrantedRightsLapseAfterAMinute) {
  LoopRig rig;
  rig.then([&] { rig.let_in("t1"); });
  rig.at_ms(59'000, [&] { EXPECT_TRUE(rig.view().participants[0].effective.view); });
  rig.at_ms(61'000, [&] {
    EXPECT_FALSE(rig.view().participants[0].effective.view);
    EXPECT_TRUE(rig.view().participants[0].allowed.view);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
}

// An owner that decides by itself: the pre-approved technician gets in, everyone else pending
// is refused; nothing without view allowed or an approving pre-approval.
TEST(RefreshRequests, DecidesPendingTechniciansForAnOwnerThatPreApproves) {
  struct Case {
    const char* what;
    std::optional<PreApproval> pre;
    Allowance allowance;
    std::vector<ses::ConsentDecision> sent;
  };
  const Case cases[] = {
      {"with control", PreApproval{"t1", true, true}, {true, true},
       {{"t1", true, true, true}, {"t2", false, false, false}}},
      {"control not allowed", PreApproval{"t1", true, true}, {true, false},
       {{"t1", true, true, false}, {"t2", false, false, false}}},
      {"view only asked", PreApproval{"t1", true, false}, {true, true},
       {{"t1", true, true, false}, {"t2", false, false, false}}},
      {"not approved", PreApproval{"t1", false, true}, {true, true}, {}},
      {"no pre-approval", std::nullopt, {true, true}, {}},
      {"view not allowed", PreApproval{"t1", true, true}, {false, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.app->with_state([](CustomerState& s) {
      s.set_phase(Phase::session);
      s.session_kind = kOrganizationCode;
      s.session.grants.emplace(engine::GrantBinding::none);
      s.set_participants({participant("t1", "Tess"), participant("t2", "Ravi"),
                          participant("t3", "Off", Status::PARTICIPANT_STATUS_PENDING, false),
                          participant("t4", "Done", Status::PARTICIPANT_STATUS_APPROVED)});
    });
    FakeLink link(rig.app->driver_wakeup(), 36, {});
    refresh_requests(*rig.app, link, c.pre, c.allowance);
    EXPECT_EQ(link.sent_of<ses::ConsentDecision>(), c.sent);
  }
}

}  // namespace
}  // namespace vq::customer
