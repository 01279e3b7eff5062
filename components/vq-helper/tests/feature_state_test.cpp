// The privacy screen, recording and sound as the person and technicians move them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "vq-helper/feature_state.hpp"

namespace {

using namespace vq::helper;
using FK = vq::engine::FeatureKind;
using Tag = FeatureCommand::Tag;

GateState gate() {
  GateState g;
  g.viewers = {"a", "b"};
  g.privacy_holders = {"a"};
  g.recording_holders = {"a", "b"};
  g.sound_holders = {"a", "b"};
  return g;
}

FeatureRound round_with(bool present, GateState g = gate()) {
  FeatureRound r;
  r.gate = std::move(g);
  r.someone_present = present;
  return r;
}

std::vector<feature_action::PrivacyChange> privacy_changes(const std::vector<FeatureAction>& actions) {
  std::vector<feature_action::PrivacyChange> out;
  for (const auto& a : actions)
    if (auto* c = std::get_if<feature_action::PrivacyChange>(&a)) out.push_back(*c);
  return out;
}
std::vector<feature_action::FeatureChange> feature_changes(const std::vector<FeatureAction>& actions) {
  std::vector<feature_action::FeatureChange> out;
  for (const auto& a : actions)
    if (auto* c = std::get_if<feature_action::FeatureChange>(&a)) out.push_back(*c);
  return out;
}

TEST(FeatureState, PrivacyRequestAsksWhenSomeoneIsPresentAndTurnsOnAtOnceOtherwise) {
  FeatureMachine present(true), absent(true), unsupported(false);
  const FeatureCommand ask{Tag::privacy_requested, FK::recording, true, "a"};
  (void)present.round(0, ask, round_with(true));
  EXPECT_TRUE(present.privacy_asking());
  auto on = absent.round(0, ask, round_with(false));
  EXPECT_TRUE(absent.privacy_on());
  ASSERT_EQ(privacy_changes(on).size(), 1u);
  EXPECT_EQ(privacy_changes(on)[0].reason, privacy_reason::kTechnician);
  (void)unsupported.round(0, ask, round_with(false));
  EXPECT_FALSE(unsupported.privacy_on());
  FeatureMachine not_holder(true);
  (void)not_holder.round(0, FeatureCommand{Tag::privacy_requested, FK::recording, true, "b"}, round_with(false));
  EXPECT_FALSE(not_holder.privacy_on());
}

TEST(FeatureState, WithoutACoverThePersonLearnsOnceThatAHolderAskedAndNothingTurnsOn) {
  FeatureMachine m(false);
  auto notices = [](const std::vector<FeatureAction>& actions) {
    return std::count_if(actions.begin(), actions.end(),
                         [](const FeatureAction& a) { return std::holds_alternative<feature_action::CoverUnavailable>(a); });
  };
  // Not a holder, or turning it off: nothing to tell.
  EXPECT_EQ(notices(m.round(0, FeatureCommand{Tag::privacy_requested, FK::recording, true, "b"}, round_with(false))), 0);
  EXPECT_EQ(notices(m.round(10, FeatureCommand{Tag::privacy_requested, FK::recording, false, "a"}, round_with(false))), 0);
  EXPECT_FALSE(m.privacy_view(gate()).cover_unavailable_asked);
  const FeatureCommand ask{Tag::privacy_requested, FK::recording, true, "a"};
  auto first = m.round(20, ask, round_with(false));
  EXPECT_EQ(notices(first), 1);
  EXPECT_TRUE(privacy_changes(first).empty());
  EXPECT_EQ(notices(m.round(30, ask, round_with(true))), 0);  // told once
  EXPECT_FALSE(m.privacy_on());
  EXPECT_FALSE(m.privacy_asking());
  EXPECT_TRUE(m.privacy_view(gate()).cover_unavailable_asked);
  EXPECT_FALSE(m.privacy_view(gate()).cover);
  EXPECT_FALSE(m.privacy_event("a", gate()).available);
}

// The console learns why a cover cannot be had: not offered by this computer (to a holder), or
// not this technician's to ask for (nothing said about the computer).
TEST(FeatureState, ThePrivacyEventTellsAHolderThatThisComputerHasNoCover) {
  struct Case {
    bool cover;
    const char* to;
    bool available, not_supported;
  };
  const Case cases[] = {{true, "a", true, false}, {true, "b", false, false}, {false, "a", false, true}, {false, "b", false, false}};
  for (const auto& c : cases) {
    FeatureMachine m(c.cover);
    const auto e = m.privacy_event(c.to, gate());
    EXPECT_EQ(e.available, c.available) << c.cover << c.to;
    EXPECT_EQ(e.not_supported, c.not_supported) << c.cover << c.to;
  }
}

TEST(FeatureState, PrivacyAskIsGivenUpOrDeclinedOnTime) {
  const FeatureCommand ask{Tag::privacy_requested, FK::recording, true, "a"};
  {  // never shown: given up at 10 s, not_shown, no change record
    FeatureMachine m(true);
    (void)m.round(0, ask, round_with(true));
    EXPECT_TRUE(privacy_changes(m.round(9'999, std::nullopt, round_with(true))).empty());
    EXPECT_TRUE(m.privacy_asking());
    auto gone = m.round(10'000, std::nullopt, round_with(true));
    EXPECT_FALSE(m.privacy_asking());
    EXPECT_TRUE(privacy_changes(gone).empty());
    EXPECT_TRUE(m.privacy_event("a", gate()).not_shown);
  }
  {  // shown and not answered: declined 30 s after it was shown
    FeatureMachine m(true);
    (void)m.round(0, ask, round_with(true));
    (void)m.round(500, FeatureCommand{Tag::privacy_prompt_shown, FK::recording, false, "a"}, round_with(true));
    EXPECT_TRUE(m.privacy_asking());
    (void)m.round(30'499, std::nullopt, round_with(true));
    EXPECT_TRUE(m.privacy_asking());
    auto declined = privacy_changes(m.round(30'500, std::nullopt, round_with(true)));
    ASSERT_EQ(declined.size(), 1u);
    EXPECT_EQ(declined[0].reason, privacy_reason::kPersonDeclined);
  }
}

TEST(FeatureState, PrivacyGoesOffForEachReason) {
  const FeatureCommand ask{Tag::privacy_requested, FK::recording, true, "a"};
  struct Case {
    const char* what;
    std::function<void(FeatureRound&)> change;
    std::uint64_t at;
    std::int32_t reason;
  };
  const std::vector<Case> cases = {
      {"person used", [](FeatureRound& r) { r.person_used = true; }, 100, privacy_reason::kPersonUsed},
      {"ended", [](FeatureRound& r) { r.ended = true; }, 100, privacy_reason::kEnded},
      {"screen changed", [](FeatureRound& r) { r.desktop_default = false; }, 100, privacy_reason::kScreenChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeatureMachine m(true);
    (void)m.round(0, ask, round_with(false));
    auto r = round_with(false);
    c.change(r);
    auto changes = privacy_changes(m.round(c.at, std::nullopt, r));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].on);
    EXPECT_EQ(changes[0].reason, c.reason);
  }
  // Lost the right: the cover stays ten seconds, then goes with "not allowed".
  FeatureMachine m(true);
  (void)m.round(0, ask, round_with(false));
  auto no_right = gate();
  no_right.privacy_holders.clear();
  EXPECT_TRUE(privacy_changes(m.round(1'000, std::nullopt, round_with(false, no_right))).empty());
  EXPECT_TRUE(privacy_changes(m.round(10'999, std::nullopt, round_with(false, no_right))).empty());
  auto lost = privacy_changes(m.round(11'000, std::nullopt, round_with(false, no_right)));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].reason, privacy_reason::kNotAllowed);
}

TEST(FeatureState, RecordingAndSoundRequestsAnswersAndStops) {
  FeatureMachine m(true);
  auto req = [](FK k, const char* who, bool on) { return FeatureCommand{Tag::feature_requested, k, on, who}; };
  // Nobody present: granted at once.
  auto granted = feature_changes(m.round(0, req(FK::recording, "a", true), round_with(false)));
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_TRUE(granted[0].on);
  EXPECT_EQ(m.granted(FK::recording), std::vector<std::string>{"a"});
  // Someone present: an ask; two requests 400 ms apart count as one.
  (void)m.round(10, req(FK::sound, "a", true), round_with(true));
  (void)m.round(410, req(FK::sound, "a", true), round_with(true));
  EXPECT_EQ(m.feature_view(FK::sound, gate()).asking_participant, "a");
  (void)m.round(420, req(FK::sound, "b", true), round_with(true));
  (void)m.round(500, FeatureCommand{Tag::feature_answered, FK::sound, true, "a"}, round_with(true));
  EXPECT_EQ(m.granted(FK::sound), std::vector<std::string>{"a"});
  // "Stop sound": the granted one gets "stopped", the asking one "declined".
  auto stopped = feature_changes(m.round(600, FeatureCommand{Tag::stop_feature, FK::sound, false, ""}, round_with(true)));
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].participant, "a");
  EXPECT_EQ(stopped[0].reason, feature_reason::kStopped);
  EXPECT_EQ(stopped[1].participant, "b");
  EXPECT_EQ(stopped[1].reason, feature_reason::kDeclined);
  // A shown ask left unanswered is declined just after 30 s.
  (void)m.round(2'000, req(FK::sound, "b", true), round_with(true));
  (void)m.round(2'100, FeatureCommand{Tag::feature_prompt_shown, FK::sound, false, "b"}, round_with(true));
  EXPECT_TRUE(feature_changes(m.round(32'099, std::nullopt, round_with(true))).empty());
  auto late = feature_changes(m.round(32'100, std::nullopt, round_with(true)));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].reason, feature_reason::kDeclined);
  // The end: everyone still granted gets "ended", privacy too.
  (void)m.round(40'000, FeatureCommand{Tag::privacy_requested, FK::recording, true, "a"}, round_with(false));
  auto end = m.end(40'100, gate());
  ASSERT_EQ(feature_changes(end).size(), 1u);
  EXPECT_EQ(feature_changes(end)[0].reason, feature_reason::kEnded);
  ASSERT_EQ(privacy_changes(end).size(), 1u);
  EXPECT_EQ(privacy_changes(end)[0].reason, privacy_reason::kEnded);
}

TEST(FeatureState, PresenceCountsThePersonsInputWithAGracePeriod) {
  PresenceTracker p;
  EXPECT_FALSE(p.update(1'000'000, {400'000, 0}).present);  // idle for 400 s
  auto used = p.update(1'000'100, {0, 1});
  EXPECT_TRUE(used.used);
  EXPECT_TRUE(used.present);
  p.start_grace(1'000'200);
  EXPECT_FALSE(p.update(1'000'300, {0, 2}).used);  // within the grace
  EXPECT_FALSE(p.update(1'001'000, {0, 3}).used);  // still within a second of the last
  EXPECT_TRUE(p.update(1'003'000, {0, 4}).used);   // a pause over a second ends the grace
  EXPECT_TRUE(p.update(1'302'999, {0, 4}).present);
  EXPECT_FALSE(p.update(1'303'000, {0, 4}).present);
}

// A display whose input cannot be read tells nothing of the person: they count as present, so
// the privacy screen, recording and sound are asked for, never granted at once.
TEST(FeatureState, AnInputSourceThatCannotTellCountsAsSomeonePresent) {
  const HelperUiSink::Idle unknown{0, 0, false, false};
  PresenceTracker fresh;
  EXPECT_TRUE(fresh.update(1'000'000, unknown).present);
  EXPECT_FALSE(fresh.update(1'000'100, unknown).used);
  PresenceTracker idle;
  EXPECT_FALSE(idle.update(1'000'000, {400'000, 0}).present);
  const auto lost = idle.update(1'000'100, unknown);
  EXPECT_TRUE(lost.present) << "a display gone after 400 s of nobody still reads as present";
  EXPECT_FALSE(lost.used);

  FeatureMachine m(true);
  const auto round = round_with(idle.update(1'000'200, unknown).present);
  (void)m.round(1'000'200, FeatureCommand{Tag::privacy_requested, FK::recording, true, "a"}, round);
  EXPECT_TRUE(m.privacy_asking());
  const auto rec = m.round(1'000'300, FeatureCommand{Tag::feature_requested, FK::recording, true, "a"}, round);
  EXPECT_TRUE(feature_changes(rec).empty()) << "recording granted without asking";
  EXPECT_TRUE(m.granted(FK::recording).empty());
}

// The person clicks Allow on the privacy prompt: the press and release are input of their own,
// and the answer comes on the release. Whatever round the click's input lands in, it is the
// answer, not the person's use of the computer that lifts the cover they just allowed.
TEST(FeatureState, TheClickThatAllowsThePrivacyScreenDoesNotLiftTheCover) {
  const FeatureCommand ask{Tag::privacy_requested, FK::recording, true, "a"};
  const FeatureCommand shown{Tag::privacy_prompt_shown, FK::recording, false, "a"};
  const FeatureCommand allow{Tag::privacy_answered, FK::recording, true, "a"};
  struct Case {
    const char* what;
    unsigned before;  // inputs of the click counted in the round before the answer's
    unsigned with;    // in the answer's round
    unsigned after;   // in the round after it
  };
  const std::vector<Case> cases = {
      {"press and release in the answer's 100 ms round", 0, 2, 0},
      {"press a round earlier, release with the answer", 1, 1, 0},
      {"press with the answer, release counted a round later", 0, 1, 1},
      {"press and release counted before the answer arrives", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeatureMachine m(true);
    PresenceTracker presence;
    std::uint64_t count = 0;
    std::vector<FeatureAction> all;
    // One round as the feature thread runs it: presence, the machine, then the grace.
    auto at = [&](std::uint64_t now, unsigned inputs, std::optional<FeatureCommand> command = std::nullopt) {
      count += inputs;
      const auto seen = presence.update(now, {inputs ? 0u : 50u, count});
      auto r = round_with(seen.present);
      r.person_used = seen.used;
      auto actions = m.round(now, command, r);
      if (m.take_grace_start()) presence.start_grace(now);
      all.insert(all.end(), actions.begin(), actions.end());
    };
    at(10'000, 1);  // the person is at the computer
    at(10'100, 0, ask);
    at(10'200, 0, shown);
    at(12'000, c.before);
    at(12'100, c.with, allow);
    at(12'200, c.after);
    EXPECT_TRUE(m.privacy_on());
    at(12'600, 1);  // the hand moves the mouse away from the prompt
    at(13'400, 1);
    EXPECT_TRUE(m.privacy_on());
    auto changes = privacy_changes(all);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].on);
    // Later use of the computer is the person's and lifts the cover.
    at(15'000, 1);
    EXPECT_FALSE(m.privacy_on());
    changes = privacy_changes(all);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].reason, privacy_reason::kPersonUsed);
  }
}

TEST(FeatureState, InputRightAfterAnInjectionIsTheInjectionsWhereTheSourceCannotTell) {
  struct Case {
    const char* what;
    bool own_input_only;
    std::optional<std::uint64_t> injected_ago;
    bool used;
  };
  const std::vector<Case> cases = {
      {"mixed source, injected 350 ms before", false, 350, false},
      {"mixed source, injected just now", false, 0, false},
      {"mixed source, injected 351 ms before", false, 351, true},
      {"mixed source, nothing injected", false, std::nullopt, true},
      {"own input only, injected 100 ms before", true, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PresenceTracker p;
    const std::uint64_t now = 2'000'000;
    EXPECT_FALSE(p.update(now - 100, {400'000, 7, c.own_input_only}).present);
    std::optional<std::uint64_t> injected;
    if (c.injected_ago) injected = now - *c.injected_ago;
    const auto seen = p.update(now, {0, 8, c.own_input_only}, injected);
    EXPECT_EQ(seen.used, c.used);
    EXPECT_EQ(seen.present, c.used);
  }
  // The injections' record as the feature state reads it.
  InjectionTimes times;
  EXPECT_FALSE(times.last());
  times.record(5);
  times.record(9);
  EXPECT_EQ(times.last(), std::optional<std::uint64_t>(9));
}

}  // namespace
