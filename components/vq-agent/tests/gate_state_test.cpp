// The gate state built from an unattended session's state: each list by the desktop app's
// permission rules, the policy's settings, expiry on the session clock, the end, and when it
// is sent.
#include <gtest/gtest.h>

#include "helper_capture.hpp"
#include "vq-agent/gate_state.hpp"

namespace vq::agent {
namespace {

using namespace std::chrono_literals;
namespace agent_v1 = ::velmarquin::agent::v1;
using Ids = std::vector<std::string>;
using namespace engine;

ses::Participant technician(std::string id, std::string name, bool online = true,
                            ses::ParticipantStatus status = ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED) {
  ses::Participant p;
  p.participant_id = std::move(id);
  p.display_name = std::move(name);
  p.kind = ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN;
  p.status = status;
  p.online = online;
  return p;
}

// Four technicians: "all" may do everything until 60 s, "view" only sees (until 600 s),
// "short" may do everything until 10 s, "away" is offline; "asking" is still pending.
struct Session {
  std::shared_ptr<media::ManualClock> clock = std::make_shared<media::ManualClock>();
  std::shared_ptr<customer::AppState> app =
      std::make_shared<customer::AppState>(nullptr, customer::AppClocks{clock, [] { return std::uint64_t{1'700'000'000'000}; }, {}});
  testing::HelperCapture helper;
  std::shared_ptr<HelperLink> link{std::shared_ptr<HelperLink>{}, &helper.link};
  std::shared_ptr<SessionContext> context;

  explicit Session(std::optional<std::string> invited_by = "Pat") {
    context = std::make_shared<SessionContext>("s-1", std::move(invited_by), link, app);
    context->set_organization_name("Acme");
    const std::uint8_t every = kGrantTransferFiles | kGrantHideScreen | kGrantRecord | kGrantHear | kGrantSeeWindows;
    app->with_state([&](customer::CustomerState& s) {
      s.set_phase(customer::Phase::session);
      s.set_participants({technician("all", "Alex"), technician("view", "Vic"), technician("short", "Sho"),
                          technician("away", "Ann", false),
                          technician("asking", "Ash", true, ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING)});
      s.clipboard_allowed = true;
      s.file_transfer_allowed = true;
      GrantTable table;
      table.consents = {{"all", {true, true}}, {"view", {true, false}}, {"short", {true, true}}, {"away", {true, true}}};
      table.grants = {{"all", {60'000, every, true, true}},
                      {"view", {600'000, every, true, false}},
                      {"short", {10'000, every, true, true}},
                      {"away", {600'000, every, true, true}}};
      s.session.grants = table;
      for (const char* id : {"all", "view", "short", "away"}) s.allowed[id] = customer::Access{true, true};
      s.restricted_to = "all";
      s.free_for_all = true;
    });
  }
};

TEST(GateState, ListsFollowThePermissionRulesAndThePolicySettings) {
  Session session;
  session.context->set_policy_settings(1, feature_flag::kPrivacyScreen | feature_flag::kRecording | feature_flag::kSound);
  auto g = build_gate_state(*session.context);
  EXPECT_EQ(g.session_id, "s-1");
  EXPECT_EQ(g.viewers, (Ids{"all", "view", "short"}));
  EXPECT_EQ(g.controllers, (Ids{"all", "short"}));
  EXPECT_FALSE(g.killed);
  EXPECT_EQ(g.input_policy, ::velmarquin::input::v1::InputPolicy::INPUT_POLICY_FREE_FOR_ALL);
  EXPECT_EQ(g.restricted_to, "all");
  EXPECT_TRUE(g.clipboard_shared);
  ASSERT_EQ(g.technicians.size(), 4u);  // the view's people, the one still asking left out
  EXPECT_EQ(g.technicians[0].participant_id, "all");
  EXPECT_EQ(g.technicians[0].display_name, "Alex");
  EXPECT_EQ(g.technicians[3].participant_id, "away");
  EXPECT_EQ(g.invited_by, "Pat");
  EXPECT_EQ(g.file_senders, (Ids{"all", "view", "short"}));
  EXPECT_EQ(g.file_saving, 1);
  EXPECT_EQ(g.privacy_holders, (Ids{"all", "short"}));  // hiding the screen needs control
  EXPECT_EQ(g.organization_name, "Acme");
  EXPECT_EQ(g.recording_holders, (Ids{"all", "view", "short"}));
  EXPECT_EQ(g.sound_holders, (Ids{"all", "view", "short"}));
  EXPECT_EQ(g.window_viewers, (Ids{"all", "view", "short"}));
  EXPECT_TRUE(file_senders_allowed(*session.context));

  // At the next build after a grant expired its holder keeps only what it still has.
  session.clock->advance(10s);
  g = build_gate_state(*session.context);
  EXPECT_EQ(g.controllers, (Ids{"all"}));
  for (const auto* list : {&g.file_senders, &g.privacy_holders, &g.recording_holders, &g.sound_holders,
                           &g.window_viewers}) {
    EXPECT_EQ(std::count(list->begin(), list->end(), "short"), 0);
  }

  // Each feature list only with its flag; file senders only when files are saved.
  struct Case {
    std::uint8_t mode, flags;
    bool files, privacy, recording, sound, allowed;
  };
  const std::vector<Case> cases = {
      {0, feature_flag::kFileTransfer, false, false, false, false, false},
      {1, feature_flag::kSound, true, false, false, true, true},
      {2, feature_flag::kRecording | feature_flag::kPrivacyScreen, true, true, true, false, true},
      {3, 0, true, false, false, false, false},  // listed, but the writer does not save
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode) * 100 + c.flags);
    session.context->set_policy_settings(c.mode, c.flags);
    g = build_gate_state(*session.context);
    EXPECT_EQ(g.file_saving, c.mode);
    EXPECT_EQ(!g.file_senders.empty(), c.files);
    EXPECT_EQ(!g.privacy_holders.empty(), c.privacy);
    EXPECT_EQ(!g.recording_holders.empty(), c.recording);
    EXPECT_EQ(!g.sound_holders.empty(), c.sound);
    EXPECT_EQ(file_senders_allowed(*session.context), c.allowed);
  }
}

TEST(GateState, EndedSessionAndEmptyTexts) {
  Session session(std::nullopt);
  session.context->set_policy_settings(1, 15);
  session.app->with_state([](customer::CustomerState& s) {
    s.restricted_to.reset();
    s.free_for_all = false;
  });
  auto g = build_gate_state(*session.context);
  EXPECT_EQ(g.invited_by, "");
  EXPECT_EQ(g.restricted_to, "");
  EXPECT_EQ(g.input_policy, ::velmarquin::input::v1::InputPolicy::INPUT_POLICY_SOFT_LOCK);

  // Ended by the server: nobody is listed, but the person did not stop it here.
  session.app->with_state([](customer::CustomerState& s) { customer::finish_session_state(s, customer::EndedBy::technician); });
  g = build_gate_state(*session.context);
  for (const auto* list : {&g.viewers, &g.controllers, &g.file_senders, &g.privacy_holders, &g.recording_holders,
                           &g.sound_holders, &g.window_viewers})
    EXPECT_TRUE(list->empty());
  EXPECT_FALSE(g.clipboard_shared);
  EXPECT_FALSE(g.killed);
  EXPECT_FALSE(file_senders_allowed(*session.context));

  // Stopped at the computer: killed.
  customer::stop_session_once(*session.app, std::nullopt);
  EXPECT_TRUE(build_gate_state(*session.context).killed);
}

TEST(GateState, SentAtOnceOnEveryTickAndOnAPolicyChange) {
  Session session;
  {
    GateRefresh refresh(session.context, 20ms);
    std::this_thread::sleep_for(150ms);
  }
  apply_policy_settings(*session.context, 0, 0);  // unchanged: nothing sent
  apply_policy_settings(*session.context, 2, feature_flag::kSound);
  const auto sent = session.helper.sent();
  ASSERT_GE(sent.size(), 2u);  // the first at once (more on the ticks), the policy's last
  for (const auto& m : sent) ASSERT_TRUE(std::holds_alternative<GateState>(m.message));
  EXPECT_EQ(std::get<GateState>(sent.front().message).file_saving, 0);
  const auto& last = std::get<GateState>(sent.back().message);
  EXPECT_EQ(last.file_saving, 2);
  EXPECT_EQ(last.sound_holders, (Ids{"all", "view", "short"}));
}

}  // namespace
}  // namespace vq::agent
