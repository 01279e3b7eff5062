// The person's consent decisions and control questions: allow, view only, refuse; a
// personal account's technician who sees first and asks for control; the guest; and the rule
// that an Allow counts only after five seconds with the support window in front.
#include "vq-customer/consent.hpp"

#include <gtest/gtest.h>

#include "customer_rig.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using Status = ses::ParticipantStatus;

CustomerState session_with(std::uint8_t kind, Phase phase = Phase::session) {
  CustomerState s;
  s.set_phase(phase);
  s.session_kind = kind;
  s.session.grants.emplace(engine::GrantBinding::none);
  s.set_participants({participant("t", "Tess"), participant("left", "L", Status::PARTICIPANT_STATUS_LEFT)});
  return s;
}

const command::Decide* payload(const DecisionResult& r) { return std::get_if<command::Decide>(&r); }
std::optional<DecisionFailure> failure(const DecisionResult& r) {
  if (auto* f = std::get_if<DecisionFailure>(&r)) return *f;
  return std::nullopt;
}

TEST(Consent, DecisionsOfAnOrganizationsSession) {
  struct Case {
    const char* what;
    std::function<void(CustomerState&)> setup;
    ParticipantId id;
    DecisionLevel level;
    std::optional<DecisionFailure> fails;
    Access allowed_after;
  };
  const auto none = [](CustomerState&) {};
  const Case cases[] = {
      {"allow to view", none, "t", DecisionLevel::view, std::nullopt, {true, false}},
      {"allow to control", none, "t", DecisionLevel::control, std::nullopt, {true, true}},
      {"refuse", [](CustomerState& s) { s.allowed["t"] = {true, true}; }, "t", DecisionLevel::refuse, std::nullopt,
       {false, false}},
      {"not listed", none, "x", DecisionLevel::view, DecisionFailure::unknown_participant, {false, false}},
      {"left the session", none, "left", DecisionLevel::view, DecisionFailure::unknown_participant, {false, false}},
      {"after the stop", [](CustomerState& s) { s.set_closing(); }, "t", DecisionLevel::view,
       DecisionFailure::session_over, {false, false}},
      {"after the end", [](CustomerState& s) { finish_session_state(s, EndedBy::you); }, "t", DecisionLevel::view,
       DecisionFailure::session_over, {false, false}},
      {"reconnecting, repeating view", [](CustomerState& s) {
         s.set_phase(Phase::reconnecting);
         s.allowed["t"] = {true, false};
       },
       "t", DecisionLevel::view, std::nullopt, {true, false}},
      {"reconnecting, widening to control", [](CustomerState& s) {
         s.set_phase(Phase::reconnecting);
         s.allowed["t"] = {true, false};
       },
       "t", DecisionLevel::control, DecisionFailure::not_widened_now, {true, false}},
      {"no grant table yet", [](CustomerState& s) { s.session.grants.reset(); }, "t", DecisionLevel::view,
       DecisionFailure::not_widened_now, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = session_with(kOrganizationCode);
    c.setup(s);
    const auto r = apply_decision(s, c.id, c.level, DecisionTime{1'000, 2'000}, false);
    EXPECT_EQ(failure(r), c.fails);
    if (!c.fails) {
      const bool approve = c.level != DecisionLevel::refuse;
      EXPECT_EQ(*payload(r), (command::Decide{c.id, approve, approve, c.level == DecisionLevel::control}));
    }
    auto a = s.allowed.find(c.id);
    EXPECT_EQ(a == s.allowed.end() ? Access{} : a->second, c.allowed_after);
    if (s.session.grants && !c.fails && c.level != DecisionLevel::refuse) {
      EXPECT_EQ(s.session.grants->consents.at(c.id).control, c.level == DecisionLevel::control);
    }
  }
}

TEST(Consent, APersonalAccountSeesFirstAndAsksForControl) {
  auto s = session_with(kPersonalAccountCode);
  // Control for someone with no view yet is held.
  EXPECT_EQ(failure(apply_decision(s, "t", DecisionLevel::control, {0, 0}, false)), DecisionFailure::held);
  ASSERT_TRUE(payload(apply_decision(s, "t", DecisionLevel::view, {0, 0}, false)));
  // Deciding control raises the question instead (not asked through the server).
  EXPECT_EQ(failure(apply_decision(s, "t", DecisionLevel::control, {1'000, 0}, false)), DecisionFailure::held);
  ASSERT_TRUE(s.see_first_ask.ask);
  EXPECT_FALSE(s.see_first_ask.ask->asked);
  // The Allow counts only after five seconds in front.
  note_customer_present(s, true, 2'000);
  EXPECT_FALSE(control_ask_ready(s.see_first_ask, "t", 6'999));
  EXPECT_TRUE(control_ask_ready(s.see_first_ask, "t", 7'000));
  EXPECT_FALSE(control_ask_ready(s.see_first_ask, "other", 7'000));
  EXPECT_EQ(failure(apply_decision(s, "t", DecisionLevel::control, {7'000, 0}, false)), DecisionFailure::held);
  ASSERT_TRUE(payload(apply_decision(s, "t", DecisionLevel::control, {7'000, 0}, true)));
  EXPECT_EQ(s.allowed["t"], (Access{true, true}));
  // Outside the live session no question is raised.
  auto r = session_with(kPersonalAccountCode, Phase::reconnecting);
  r.allowed["t"] = {true, false};
  EXPECT_EQ(failure(apply_decision(r, "t", DecisionLevel::control, {0, 0}, false)), DecisionFailure::held);
  EXPECT_FALSE(r.see_first_ask.ask);
}

TEST(Consent, LeavingTheWindowStartsTheFiveSecondsAgain) {
  CustomerState s;
  ASSERT_TRUE(note_pending_ask(s.see_first_ask, "t", true, 1'000));
  note_customer_present(s, true, 2'000);
  note_customer_present(s, false, 5'000);
  note_customer_present(s, true, 6'000);
  EXPECT_FALSE(control_ask_ready(s.see_first_ask, "t", 10'999));
  EXPECT_TRUE(control_ask_ready(s.see_first_ask, "t", 11'000));
  // Focus again while in front keeps the start.
  note_customer_present(s, true, 9'000);
  EXPECT_TRUE(control_ask_ready(s.see_first_ask, "t", 11'000));
  // A question raised while the window is in front counts from its start.
  CustomerState front;
  note_customer_present(front, true, 0);
  ASSERT_TRUE(note_pending_ask(front.see_first_ask, "t", false, 3'000));
  EXPECT_TRUE(control_ask_ready(front.see_first_ask, "t", 8'000));
  // Another participant's question waits for the first.
  EXPECT_FALSE(note_pending_ask(front.see_first_ask, "u", true, 3'000));
  EXPECT_TRUE(note_pending_ask(front.see_first_ask, "t", true, 3'000));
  EXPECT_TRUE(front.see_first_ask.ask->asked);
}

TEST(Consent, TheGuestsGates) {
  auto make = [] {
    CustomerState s;
    s.set_phase(Phase::session);
    s.guest.emplace();
    s.guest->participant = "g";
    s.session.grants.emplace(engine::GrantBinding::unbound);
    s.set_participants({participant("g", "Guest", Status::PARTICIPANT_STATUS_PENDING, true,
                                    ses::ParticipantKind::PARTICIPANT_KIND_GUEST),
                        participant("t", "Tech")});
    return s;
  };
  auto s = make();
  EXPECT_EQ(failure(apply_decision(s, "t", DecisionLevel::view, {0, 0}, false)), DecisionFailure::unknown_participant);
  EXPECT_EQ(failure(apply_decision(s, "g", DecisionLevel::view, {0, 0}, false)), DecisionFailure::held);
  s.guest->check.matched = true;
  // The end time is set from the wall clock, even when the decision's session time is zero.
  ASSERT_TRUE(payload(apply_decision(s, "g", DecisionLevel::view, {0, 1'700'000'000'000}, false)));
  EXPECT_EQ(s.guest->ends_at_ms, 1'700'003'600'000u);
  // An earlier end time stays.
  s.guest->ends_at_ms = 1'700'000'100'000;
  ASSERT_TRUE(payload(apply_decision(s, "g", DecisionLevel::view, {0, 1'700'000'000'000}, false)));
  EXPECT_EQ(s.guest->ends_at_ms, 1'700'000'100'000u);
  // Control needs the guest's own question, answered after five seconds in front.
  EXPECT_EQ(failure(apply_decision(s, "g", DecisionLevel::control, {0, 0}, false)), DecisionFailure::held);
  ASSERT_TRUE(note_pending_ask(s.guest->control_ask, "g", true, 1'000));
  note_customer_present(s, true, 1'000);
  EXPECT_EQ(failure(apply_decision(s, "g", DecisionLevel::control, {3'000, 0}, false)), DecisionFailure::held);
  ASSERT_TRUE(payload(apply_decision(s, "g", DecisionLevel::control, {6'000, 0}, false)));
  // The table is bound to the guest: nobody else gets consent.
  EXPECT_EQ(s.session.grants->binding, engine::GrantBinding::bound);
  EXPECT_EQ(s.session.grants->bound_to, "g");
  EXPECT_TRUE(payload(apply_decision(s, "g", DecisionLevel::refuse, {0, 0}, false)));
  EXPECT_EQ(s.allowed.count("g"), 0u);
}

// A personal-account technician asks for control: too early does nothing, after five seconds
// in front the Allow sends the decision and the answer.
TEST(Consent, SeeFirstQuestionAnsweredThroughTheWindow) {
  Rig rig;
  rig.api->redeemed.verification_level = "personal";
  rig.connector->snapshot = snapshot_of({participant("t", "Tess")},
                                        ses::OrganizationVerification::ORGANIZATION_VERIFICATION_PERSONAL);
  rig.then([&] {
    decide(*rig.app, "t", true, false);
    rig.grant("t");
    note_window_focus(*rig.app, false);
  });
  rig.at_ms(1'000, [&] {
    decide(*rig.app, "t", true, true);  // raises the question; sends nothing
    note_window_focus(*rig.app, false);  // the person turns to another window
    rig.link().push(signal::event::ControlAsked{"t"});
  });
  rig.at_ms(2'000, [&] {
    const auto v = rig.view();
    ASSERT_TRUE(v.see_first && v.see_first->asking);
    EXPECT_EQ(v.see_first->asking->wait_ms, 5000u);
    note_window_focus(*rig.app, true);
  });
  rig.at_ms(3'000, [&] {
    EXPECT_EQ(rig.view().see_first->asking->wait_ms, 4000u);
    guest_answer(*rig.app, true);  // too early: the question stays
  });
  rig.at_ms(7'000, [&] {
    EXPECT_TRUE(rig.view().see_first->asking);
    guest_answer(*rig.app, true);
  });
  rig.then([&] {
    EXPECT_FALSE(rig.view().see_first->asking);
    EXPECT_EQ(rig.view().participants[0].allowed, (Access{true, true}));
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  const auto decisions = rig.link().sent_of<ses::ConsentDecision>();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1], (ses::ConsentDecision{"t", true, true, true}));
  EXPECT_EQ(rig.link().sent_of<ses::ControlAnswer>(), (std::vector<ses::ControlAnswer>{{"t", true, 0, false}}));
}

// Refused three times: refused (120), refused (120), never; a question within 120 s of a
// refusal, or after the third, raises nothing.
TEST(Consent, RefusingControlThreeTimes) {
  Rig rig;
  rig.api->redeemed.verification_level = "personal";
  rig.connector->snapshot = snapshot_of({participant("t", "Tess")},
                                        ses::OrganizationVerification::ORGANIZATION_VERIFICATION_PERSONAL);
  const auto ask = [&] { rig.link().push(signal::event::ControlAsked{"t"}); };
  const auto asking = [&] { return rig.view().see_first->asking.has_value(); };
  rig.then([&] {
    decide(*rig.app, "t", true, false);
    rig.grant("t");
  });
  std::uint64_t t = 1'000;
  for (int round = 0; round < 3; ++round) {
    rig.at_ms(t, ask);
    rig.at_ms(t + 500, [&] {
      EXPECT_TRUE(asking());
      guest_answer(*rig.app, false);
    });
    rig.at_ms(t + 60'000, ask);  // within 120 s of the refusal
    rig.at_ms(t + 60'500, [&] { EXPECT_FALSE(asking()); });
    t += 121'000;
  }
  rig.at_ms(t, ask);
  rig.at_ms(t + 500, [&] {
    EXPECT_FALSE(asking());
    end_session_now(*rig.app);
  });
  // The grant must stay alive through the scenario.
  for (std::uint64_t g = 30'000; g < t; g += 30'000) rig.at_ms(g, [&] { rig.grant("t"); });
  rig.run("0123456789");
  EXPECT_EQ(rig.link().sent_of<ses::ControlAnswer>(),
            (std::vector<ses::ControlAnswer>{{"t", false, 120, false}, {"t", false, 120, false}, {"t", false, 0, true}}));
  EXPECT_EQ(rig.link().sent_of<ses::ConsentDecision>().size(), 1u);  // a refusal never decides
}

// A question raised by decide itself (not asked through the server): an Allow sends the
// decision and no answer; a refusal only removes the question.
TEST(Consent, AQuestionNobodyAskedGetsNoAnswer) {
  Rig rig;
  rig.api->redeemed.verification_level = "personal";
  rig.connector->snapshot = snapshot_of({participant("t", "Tess")},
                                        ses::OrganizationVerification::ORGANIZATION_VERIFICATION_PERSONAL);
  rig.then([&] {
    decide(*rig.app, "t", true, false);
    decide(*rig.app, "t", true, true);
  });
  rig.at_ms(1'000, [&] {
    guest_answer(*rig.app, false);
    EXPECT_FALSE(rig.view().see_first->asking);
    decide(*rig.app, "t", true, true);
  });
  rig.at_ms(7'000, [&] { guest_answer(*rig.app, true); });
  rig.then([&] { end_session_now(*rig.app); });
  rig.run("0123456789");
  EXPECT_TRUE(rig.link().sent_of<ses::ControlAnswer>().empty());
  const auto decisions = rig.link().sent_of<ses::ConsentDecision>();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1], (ses::ConsentDecision{"t", true, true, true}));
}

// The guest asks for control after the right number: the Allow counts after five seconds in
// front, and the window is brought forward with the question.
TEST(Consent, TheGuestAsksForControl) {
  Rig rig;
  rig.then([&] { share_screen(*rig.app); });
  rig.then([&] { share_answer(*rig.app, false); });
  rig.then([&] {
    rig.snapshot({participant("g", "Guest", Status::PARTICIPANT_STATUS_PENDING, true,
                              ses::ParticipantKind::PARTICIPANT_KIND_GUEST)});
    rig.link().push(signal::event::GuestCheck{"g", 42});
  });
  rig.then([&] {
    pick_number(*rig.app, 42);
    decide(*rig.app, "g", true, false);
    note_window_focus(*rig.app, false);
    rig.link().push(signal::event::ControlAsked{"g"});
  });
  rig.at_ms(1'000, [&] {
    EXPECT_EQ(rig.view().guest->control_ask, 5000u);
    // A decision made in the window does not stand in for the guest's question.
    decide(*rig.app, "g", true, true);
    note_window_focus(*rig.app, true);
  });
  rig.at_ms(6'000, [&] {
    EXPECT_EQ(rig.view().guest->control_ask, 0u);
    EXPECT_EQ(rig.view().participants[0].allowed, (Access{true, false}));
    guest_answer(*rig.app, true);
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().guest->control_ask, std::nullopt);
    EXPECT_EQ(rig.view().participants[0].allowed, (Access{true, true}));
    end_session_now(*rig.app);
  });
  rig.run();
  const auto decisions = rig.link().sent_of<ses::ConsentDecision>();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1], (ses::ConsentDecision{"g", true, true, true}));
  EXPECT_EQ(rig.link().sent_of<ses::ControlAnswer>(), (std::vector<ses::ControlAnswer>{{"g", true, 0, false}}));
}

}  // namespace
}  // namespace vq::customer
