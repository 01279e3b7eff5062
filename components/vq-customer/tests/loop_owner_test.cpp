// The message loop run by an owner that decides pending technicians itself and has work of
// its own on the loop's thread: the allowance it narrows, its pre-approval, its snapshot
// callback, its own source with a timer, and the end of its command channel.
#include <gtest/gtest.h>

#include "customer_rig.hpp"
#include "vq-customer/consent.hpp"
#include "vq-customer/message_loop.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using Status = ses::ParticipantStatus;
using Decisions = std::vector<ses::ConsentDecision>;

// Records what the loop hands its owner, and how many decisions had gone out at each
// state_changed.
class OwnerSink final : public LoopSink {
 public:
  explicit OwnerSink(const FakeLink& link) : link_(link) {}
  void forward_signal(const ParticipantId& from, const ses::Signal& s) override { signals.push_back({from, s}); }
  void forward_ice_servers(const std::vector<ses::IceServer>&) override {}
  void state_changed() override { decisions_at_change.push_back(link_.sent_of<ses::ConsentDecision>().size()); }
  std::vector<std::pair<ParticipantId, ses::Signal>> signals;
  std::vector<std::size_t> decisions_at_change;

 private:
  const FakeLink& link_;
};

// One unattended-style session: an organization's technicians, a grant table that takes every
// participant, the loop run directly on a connection of the test's.
struct OwnerRig : Rig {
  FakeLink link{app->driver_wakeup(), 36, {}};
  CommandQueue commands{app->driver_wakeup()};
  std::vector<app::VerifyingKey> keys{org.verifying_key()};
  OwnerSink out{link};

  OwnerRig() {
    app->with_state([](CustomerState& s) {
      s.set_phase(Phase::session);
      s.session_kind = kOrganizationCode;
      s.session.grants.emplace(engine::GrantBinding::none);
      s.session_id = "s1";
      s.set_participants({participant("t1", "Tess"), participant("t2", "Ravi")});
    });
  }
  LoopInputs inputs() {
    LoopInputs in{*app, link, keys, commands};
    in.sink = &out;
    return in;
  }
  void allow(const std::string& id, DecisionLevel level) {
    app->with_state([&](CustomerState& s) { apply_decision(s, id, level, {}, false); });
  }
  std::map<ParticipantId, Access> allowed() {
    return app->with_state([](CustomerState& s) { return s.allowed; });
  }
  void push_snapshot(std::vector<ses::Participant> people) {
    link.push(signal::event::SessionUpdate{snapshot_of(std::move(people))});
  }
};

// Each new generation of the allowance judges again whoever holds more than it permits; the
// decisions go to the server before the owner hears of the change. A wider allowance gives
// nobody anything, and a change made while no loop ran is answered when the next one starts.
TEST(LoopOwner, ANarrowedAllowanceJudgesAgainWhoHoldsMore) {
  OwnerRig rig;
  rig.allow("t1", DecisionLevel::control);
  rig.allow("t2", DecisionLevel::view);
  auto cell = std::make_shared<SharedAllowance>();
  AllowanceWatch watch(cell);
  Decisions after_control, after_view;
  rig.then([&] { cell->set({true, false}); });
  rig.then([&] {
    after_control = rig.link.sent_of<ses::ConsentDecision>();
    EXPECT_EQ(rig.allowed().at("t1"), (Access{true, false}));
    EXPECT_EQ(rig.allowed().at("t2"), (Access{true, false}));
    cell->set({true, false});  // the same again: nothing more to take away
  });
  rig.then([&] {
    EXPECT_EQ(rig.link.sent_of<ses::ConsentDecision>().size(), 1u);
    cell->set({false, false});
  });
  rig.then([&] {
    after_view = rig.link.sent_of<ses::ConsentDecision>();
    EXPECT_TRUE(rig.allowed().empty());
    cell->set({true, true});
  });
  auto in = rig.inputs();
  in.allowance = &watch;
  EXPECT_EQ(run_customer_message_loop(in).kind, LoopResult::Kind::ended);
  EXPECT_EQ(after_control, (Decisions{{"t1", true, true, false}}));
  EXPECT_EQ(after_view, (Decisions{{"t1", true, true, false}, {"t1", false, false, false}, {"t2", false, false, false}}));
  EXPECT_EQ(rig.link.sent_of<ses::ConsentDecision>().size(), 3u);
  // The grant table forgot the refused consents.
  rig.app->with_state([](CustomerState& s) { EXPECT_TRUE(s.session.grants->consents.empty()); });
  EXPECT_EQ(watch.seen, cell->generation());
  // The owner heard of each change after its decisions were sent.
  const auto& changes = rig.out.decisions_at_change;
  EXPECT_NE(std::find(changes.begin(), changes.end(), 1u), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), 3u), changes.end());

  // Narrowed between two connections: the next loop answers it first.
  OwnerRig next;
  next.allow("t1", DecisionLevel::control);
  AllowanceWatch kept(cell);
  cell->set({true, false});
  auto in2 = next.inputs();
  in2.allowance = &kept;
  run_customer_message_loop(in2);
  EXPECT_EQ(next.link.sent_of<ses::ConsentDecision>(), (Decisions{{"t1", true, true, false}}));
}

TEST(LoopOwner, RejudgeForAllowanceSelectsOnlyWhoHoldsTooMuch) {
  struct Case {
    const char* what;
    Allowance allowance;
    Decisions made;
  };
  const Case cases[] = {
      {"both allowed", {true, true}, {}},
      {"control taken away", {true, false}, {{"c", true, true, false}}},
      {"view taken away", {false, false}, {{"c", false, false, false}, {"v", false, false, false}}},
      {"view without control", {false, true}, {{"c", false, false, false}, {"v", false, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CustomerState s;
    s.set_phase(Phase::session);
    s.session_kind = kOrganizationCode;
    s.session.grants.emplace(engine::GrantBinding::none);
    s.set_participants({participant("c", "C"), participant("v", "V"), participant("n", "N")});
    apply_decision(s, "c", DecisionLevel::control, {}, false);
    apply_decision(s, "v", DecisionLevel::view, {}, false);
    Decisions made;
    for (const auto& d : rejudge_for_allowance(s, c.allowance, {}))
      made.push_back({d.participant, d.approve, d.can_view, d.can_control});
    EXPECT_EQ(made, c.made);
  }
  // Nothing is judged once the session is over.
  CustomerState over;
  over.set_phase(Phase::session);
  over.session.grants.emplace(engine::GrantBinding::none);
  over.set_participants({participant("c", "C")});
  apply_decision(over, "c", DecisionLevel::control, {}, false);
  over.set_closing();
  EXPECT_TRUE(rejudge_for_allowance(over, {false, false}, {}).empty());
}

// With a pre-approval the loop decides pending technicians after every snapshot: the
// pre-approved one gets in within the allowance, the others are refused, each once; the owner
// hears of it after the decisions went out. Without one (the desktop app) nothing is decided.
TEST(LoopOwner, APreApprovalDecidesPendingTechniciansAfterEachSnapshot) {
  struct Case {
    const char* what;
    std::optional<PreApproval> pre;
    bool owner_decides;
    Allowance allowance;
    Decisions first, second;
  };
  const Case cases[] = {
      {"pre-approved with control", PreApproval{"t1", true, true}, true, {true, true},
       {{"t1", true, true, true}, {"t2", false, false, false}}, {{"t3", false, false, false}}},
      {"control not allowed", PreApproval{"t1", true, true}, true, {true, false},
       {{"t1", true, true, false}, {"t2", false, false, false}}, {{"t3", false, false, false}}},
      {"not approved", PreApproval{"t1", false, true}, true, {true, true}, {}, {}},
      {"owner without a pre-approval", std::nullopt, true, {true, true}, {}, {}},
      {"the desktop app", std::nullopt, false, {true, true}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerRig rig;
    rig.app->with_state([](CustomerState& s) { s.set_participants({}); });
    auto cell = std::make_shared<SharedAllowance>(c.allowance);
    AllowanceWatch watch(cell);
    Decisions first;
    std::size_t first_changes = 0;
    rig.then([&] { rig.push_snapshot({participant("t1", "Tess"), participant("t2", "Ravi")}); });
    rig.then([&] {
      first = rig.link.sent_of<ses::ConsentDecision>();
      first_changes = rig.out.decisions_at_change.size();
      // Those decided are not judged again; a newcomer is refused.
      rig.push_snapshot({participant("t1", "Tess", Status::PARTICIPANT_STATUS_APPROVED),
                         participant("t2", "Ravi", Status::PARTICIPANT_STATUS_REVOKED), participant("t3", "Ann"),
                         participant("t4", "Off", Status::PARTICIPANT_STATUS_PENDING, false)});
    });
    auto in = rig.inputs();
    in.allowance = &watch;
    if (c.owner_decides) in.pre_approval = [&] { return c.pre; };
    run_customer_message_loop(in);
    EXPECT_EQ(first, c.first);
    auto all = rig.link.sent_of<ses::ConsentDecision>();
    EXPECT_EQ(Decisions(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end()), c.second);
    ASSERT_GT(first_changes, 0u);
    EXPECT_EQ(rig.out.decisions_at_change[first_changes - 1], c.first.size());
  }
}

// The pre-approval is read when the snapshot comes, so the owner may change it at any time.
TEST(LoopOwner, ThePreApprovalIsReadAtEachSnapshot) {
  OwnerRig rig;
  rig.app->with_state([](CustomerState& s) { s.set_participants({}); });
  std::optional<PreApproval> pre;
  rig.then([&] { rig.push_snapshot({participant("t1", "Tess")}); });
  rig.then([&] {
    EXPECT_TRUE(rig.link.sent_of<ses::ConsentDecision>().empty());
    pre = PreApproval{"t1", true, false};
    rig.push_snapshot({participant("t1", "Tess")});
  });
  auto in = rig.inputs();
  in.pre_approval = [&] { return pre; };
  run_customer_message_loop(in);
  EXPECT_EQ(rig.link.sent_of<ses::ConsentDecision>(), (Decisions{{"t1", true, true, false}}));
}

// The snapshot callback gets every snapshot, after the state holds it.
TEST(LoopOwner, TheSnapshotCallbackSeesEverySnapshotOnceApplied) {
  OwnerRig rig;
  std::vector<std::size_t> seen;
  rig.then([&] {
    rig.push_snapshot({participant("t1", "Tess")});
    rig.push_snapshot({participant("t1", "Tess"), participant("t2", "Ravi"), participant("t3", "Ann")});
  });
  auto in = rig.inputs();
  in.on_snapshot = [&](const ses::SessionSnapshot& snap) {
    const auto listed = rig.app->with_state([](CustomerState& s) { return s.participants.size(); });
    EXPECT_EQ(listed, snap.participants.size());
    seen.push_back(snap.participants.size());
  };
  run_customer_message_loop(in);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 3}));
}

// An owner's source: its events (rung on the app's wakeup) and a two-second timer whose missed
// ticks fire one after the other.
class HelperLikeSource final : public OwnerSource {
 public:
  HelperLikeSource(std::shared_ptr<Wakeup> wakeup, media::Instant start)
      : events(std::move(wakeup)), follow(start, std::chrono::seconds(2), Interval::Missed::burst) {}
  bool poll(media::Instant now) override {
    if (auto e = events.try_pop()) {
      handled.push_back({*e, now});
      if (on_event) on_event(*e);
      return true;
    }
    if (!follow.take(now)) return false;
    handled.push_back({"tick", now});
    return true;
  }
  std::optional<media::Instant> next_due() const override { return follow.due(); }

  WakeQueue<std::string> events;
  Interval follow;
  std::function<void(const std::string&)> on_event;
  std::vector<std::pair<std::string, media::Instant>> handled;
};

// The owner's events and its timer share the loop's turns: a busy connection does not hold
// them back, the timer keeps its period, its missed ticks come in a burst after a long call,
// and an event of the owner's can end the session through the command channel.
TEST(LoopOwner, TheOwnersSourceIsPolledInTurnWithItsTimer) {
  OwnerRig rig;
  HelperLikeSource owner(rig.app->driver_wakeup(), rig.clock->now());
  std::size_t chat_when_owner_ran = 0;
  owner.on_event = [&](const std::string& e) {
    if (e == "event") chat_when_owner_ran = rig.app->with_state([](CustomerState& s) { return s.chat_messages.size(); });
    if (e == "blocking") rig.clock->advance(std::chrono::milliseconds(5'000));  // a call that holds the thread
    if (e == "end") rig.commands.push(command::End{});
  };
  rig.at_ms(500, [&] {
    for (int k = 0; k < 20; ++k) {
      ses::ChatMessage m;
      m.id = "m" + std::to_string(100 + k);
      rig.link.push(signal::event::ChatMessage{m});
    }
    owner.events.push("event");
  });
  rig.at_ms(4'500, [&] { owner.events.push("blocking"); });
  rig.at_ms(12'100, [&] { owner.events.push("end"); });
  rig.at_ms(60'000, [&] { ADD_FAILURE() << "the loop should have ended"; });
  auto in = rig.inputs();
  in.owner = &owner;
  const auto result = run_customer_message_loop(in);
  EXPECT_EQ(result.kind, LoopResult::Kind::ended);
  EXPECT_LT(chat_when_owner_ran, 20u);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& [what, at] : owner.handled) got.push_back({what, Rig::session_millis(rig.start, at)});
  const std::vector<std::pair<std::string, std::uint64_t>> expected{
      {"tick", 0},      {"event", 500},    {"tick", 2'000},   {"tick", 4'000},   {"blocking", 4'500},
      {"tick", 9'500},  {"tick", 9'500},   {"tick", 10'000},  {"tick", 12'000},  {"end", 12'100}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rig.waits->steps_left(), 1u);
}

// A finished command channel ends the loop as End does: what was queued before still counts,
// and the reports go out.
TEST(LoopOwner, TheLoopEndsWhenItsCommandChannelCloses) {
  OwnerRig rig;
  rig.allow("t1", DecisionLevel::control);
  rig.then([&] {
    rig.app->with_state([](CustomerState& s) { s.lease.control_changes.push_back({"t1", true}); });
    rig.commands.push(command::Decide{"t2", false, false, false});
    rig.commands.finish();
  });
  rig.at_ms(60'000, [&] { ADD_FAILURE() << "the loop should have ended"; });
  const auto result = run_customer_message_loop(rig.inputs());
  EXPECT_EQ(result, (LoopResult{LoopResult::Kind::ended, std::nullopt}));
  EXPECT_EQ(rig.link.sent_of<ses::ConsentDecision>(), (Decisions{{"t2", false, false, false}}));
  EXPECT_EQ(rig.link.sent_of<ses::ControlChange>(), (std::vector<ses::ControlChange>{{"t1", true}}));
  EXPECT_LT(rig.now_ms(), 1'000u);
}

// Each session of an owner has an AppState of its own: its clock starts with it, and the end
// of an earlier session leaves it untouched.
TEST(LoopOwner, EachSessionHasItsOwnState) {
  OwnerRig rig;
  rig.then([&] { stop_session_once(*rig.app, std::nullopt); });
  EXPECT_EQ(run_customer_message_loop(rig.inputs()).kind, LoopResult::Kind::ended);
  rig.clock->advance(std::chrono::seconds(30));

  auto waits = std::make_shared<VirtualWaits>(rig.clock);
  auto second = std::make_shared<AppState>(nullptr, AppClocks{rig.clock, [] { return kWallStart; }, waits});
  second->with_state([](CustomerState& s) {
    s.set_phase(Phase::session);
    s.session_kind = kOrganizationCode;
    s.session.grants.emplace(engine::GrantBinding::none);
    s.session_id = "s1";
  });
  FakeLink link(second->driver_wakeup(), 36, {});
  CommandQueue commands(second->driver_wakeup());
  std::optional<std::uint64_t> expiry;
  auto cell = std::make_shared<SharedAllowance>();
  AllowanceWatch watch(cell);
  waits->add(std::nullopt, [&] {
    link.push(signal::event::SessionUpdate{snapshot_of({participant("t1", "Tess")})});
    ses::GrantUpdate u;
    u.grants.push_back(rig.org.sign(full_grant("t1")));
    link.push(signal::event::GrantUpdate{u});
  });
  waits->add(std::nullopt, [&] {
    expiry = second->with_state([](CustomerState& s) { return s.session.grants->grants.at("t1").expires_at; });
    commands.push(command::End{});
  });
  LoopInputs in{*second, link, rig.keys, commands};
  in.allowance = &watch;
  in.pre_approval = [] { return std::optional<PreApproval>(PreApproval{"t1", true, true}); };
  EXPECT_EQ(run_customer_message_loop(in).kind, LoopResult::Kind::ended);
  EXPECT_FALSE(second->stop().stopped_once());
  EXPECT_EQ(link.sent_of<ses::ConsentDecision>(), (Decisions{{"t1", true, true, true}}));
  EXPECT_EQ(expiry, 60'000u);  // its clock started with it, not with the first session
  EXPECT_EQ(rig.app->with_state([](CustomerState& s) { return s.phase; }), Phase::ended);
}

}  // namespace
}  // namespace vq::customer
