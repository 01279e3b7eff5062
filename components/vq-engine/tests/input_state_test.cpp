#include "vq-engine/input_state.hpp"

#include <gtest/gtest.h>

#include "input_fakes.hpp"

namespace vq::engine {
namespace {

using testing::at;
using testing::button_event;
using testing::describe;
using testing::key_event;
using testing::move_event;
using testing::RecordingInjector;
using testing::text_event;
using testing::wheel_event;
using V = std::vector<std::string>;
namespace in = velmarquin::input::v1;

constexpr std::uint32_t kShift = 225, kCtrl = 224, kV = 0x19;

// The steps of one event, written out; "refused" when there are none at all.
V steps_of(InputState& s, const ParticipantId& p, const in::InputEvent& e) {
  auto steps = translate_input_event(s, p, e);
  if (!steps) return {"refused"};
  V out;
  for (const auto& step : *steps) out.push_back(describe(step));
  return out;
}

V written(const InjectSteps& steps) {
  V out;
  for (const auto& s : steps) out.push_back(describe(s));
  return out;
}

// One press for the first holder, one release for the last, whoever they are.
TEST(InputState, KeysAndButtonsHeldBySeveralParticipants) {
  InputState s;
  s.free_for_all = true;
  EXPECT_EQ(steps_of(s, "A", key_event(1, kShift, true)), V({"key 225 down"}));
  EXPECT_EQ(steps_of(s, "B", key_event(1, kShift, true)), V());
  EXPECT_EQ(steps_of(s, "A", key_event(2, kShift, true)), V());  // A presses it again
  EXPECT_EQ(steps_of(s, "A", key_event(3, kShift, false)), V());
  EXPECT_EQ(steps_of(s, "A", key_event(4, kShift, false)), V());  // A no longer holds it
  EXPECT_EQ(steps_of(s, "B", key_event(2, kShift, false)), V({"key 225 up"}));
  EXPECT_TRUE(s.key_holders.empty());

  EXPECT_EQ(steps_of(s, "A", button_event(5, 1, true, at(10, 20))), V({"move 10 20", "button 1 down"}));
  EXPECT_EQ(steps_of(s, "B", button_event(3, 1, true, at(30, 40))), V({"move 30 40"}));
  EXPECT_EQ(steps_of(s, "B", button_event(4, 1, false, at(30, 40))), V({"move 30 40"}));
  EXPECT_EQ(steps_of(s, "A", button_event(6, 1, false, at(10, 20))), V({"move 10 20", "button 1 up"}));
}

TEST(InputState, TranslationOfEachKind) {
  const struct {
    const char* name;
    in::InputEvent event;
    V expected;
  } rows[] = {
      {"move", move_event(1, at(100, 200)), {"move 100 200"}},
      {"move beyond the edge is clamped", move_event(1, at(70000, 65536)), {"move 65535 65535"}},
      {"a move without a position goes to the corner", [] { in::InputEvent e; e.set_pointer_move(); return e; }(),
       {"move 0 0"}},
      {"wheel", wheel_event(1, -120, 240, at(5, 6)), {"move 5 6", "wheel -120 240"}},
      {"button 0", button_event(1, 0, true), {"refused"}},
      {"button 5", button_event(1, 5, true), {"move 0 0", "button 5 down"}},
      {"button 6", button_event(1, 6, true), {"refused"}},
      {"usage 3", key_event(1, 3, true), {"refused"}},
      {"usage 4", key_event(1, 4, true), {"key 4 down"}},
      {"usage 231", key_event(1, 231, true), {"key 231 down"}},
      {"usage 232", key_event(1, 232, true), {"refused"}},
      {"text", text_event(1, "hello"), {"text hello"}},
      {"no event at all", in::InputEvent{}, {"refused"}},
      {"a request is not input", [] { in::InputEvent e; e.set_select_display().id = 2; return e; }(), {"refused"}},
  };
  for (const auto& r : rows) {
    InputState s;
    EXPECT_EQ(steps_of(s, "A", r.event), r.expected) << r.name;
  }
}

// Under free for all another technician's held modifier does not change what one types.
TEST(InputState, OthersModifiersAreLiftedAroundAKeyOrText) {
  InputState s;
  s.free_for_all = true;
  steps_of(s, "B", key_event(1, kCtrl, true));
  EXPECT_EQ(steps_of(s, "A", key_event(1, kV, true)), V({"key 224 up", "key 25 down", "key 224 down"}));
  EXPECT_EQ(steps_of(s, "A", key_event(2, kV, false)), V({"key 25 up"}));
  EXPECT_EQ(steps_of(s, "A", text_event(3, "x")), V({"key 224 up", "text x", "key 224 down"}));
  // Its own modifiers stay, and the lifting changed no bookkeeping.
  steps_of(s, "A", key_event(4, kShift, true));
  EXPECT_EQ(steps_of(s, "A", key_event(5, kV, true)), V({"key 224 up", "key 25 down", "key 224 down"}));
  EXPECT_EQ(s.key_holders.at(kCtrl), std::set<ParticipantId>({"B"}));
  // Under the soft lock nobody else's keys are down: nothing is lifted.
  InputState soft;
  steps_of(soft, "B", key_event(1, kCtrl, true));
  EXPECT_EQ(steps_of(soft, "A", key_event(1, kV, true)), V({"key 25 down"}));
}

TEST(InputState, ReleasingAndForgetting) {
  InputState s;
  s.free_for_all = true;
  steps_of(s, "A", key_event(1, 4, true));
  steps_of(s, "A", key_event(2, kShift, true));
  steps_of(s, "A", button_event(3, 3, true));
  steps_of(s, "B", key_event(1, 4, true));
  steps_of(s, "B", button_event(2, 1, true));
  // A's keys, then its buttons; the A key is still held by B.
  EXPECT_EQ(written(release_held_inputs(s, "A")), V({"key 225 up", "button 3 up"}));
  EXPECT_TRUE(s.participants.count("A"));
  EXPECT_EQ(written(forget_participant_inputs(s, "B")), V({"key 4 up", "button 1 up"}));
  EXPECT_FALSE(s.participants.count("B"));
  EXPECT_TRUE(written(forget_participant_inputs(s, "nobody")).empty());

  steps_of(s, "A", key_event(4, 5, true));
  steps_of(s, "C", button_event(1, 2, true));
  EXPECT_EQ(written(release_all_inputs(s)), V({"key 5 up", "button 2 up"}));
  EXPECT_TRUE(s.ended);
  EXPECT_TRUE(s.participants.empty());
  EXPECT_TRUE(s.key_holders.empty());
  EXPECT_TRUE(s.button_holders.empty());
}

// Held input of a participant quiet for 10 s is released; the lease goes once its holder has
// been quiet for 750 ms and holds nothing.
TEST(InputState, StaleInputAndTheLeaseRule) {
  InputState s;
  steps_of(s, "A", key_event(1, 4, true));
  s.participants["A"].last_activity = 1000;
  s.lease_holder = "A";
  EXPECT_TRUE(release_stale_inputs(s, 10'999).empty());
  EXPECT_EQ(s.lease_holder, "A");  // it still holds a key
  EXPECT_EQ(written(release_stale_inputs(s, 11'000)), V({"key 4 up"}));
  EXPECT_FALSE(s.lease_holder);  // released in the same pass
  EXPECT_TRUE(s.lease_changed);

  const struct {
    std::uint64_t now;
    bool holds;
    bool keeps;
  } rows[] = {{1749, false, true}, {1750, false, false}, {5000, true, true}, {500, false, true}};
  for (const auto& r : rows) {
    InputState t;
    t.participants["A"].last_activity = 1000;  // a later activity than now counts as no time
    if (r.holds) steps_of(t, "A", button_event(1, 1, true));
    t.lease_holder = "A";
    release_stale_inputs(t, r.now);
    EXPECT_EQ(t.lease_holder.has_value(), r.keeps) << r.now;
    EXPECT_EQ(t.lease_changed, !r.keeps) << r.now;
  }
  InputState gone;
  gone.lease_holder = "A";  // no entry any more
  release_stale_inputs(gone, 0);
  EXPECT_FALSE(gone.lease_holder);
}

struct DisplaysFixture : ::testing::Test {
  InputState state;
  InputDisplays displays;
  SharedDisplays shared;
  SharedWindowTracks tracks;
  RecordingInjector injector;
  InputCounters counters;

  void publish(std::vector<media::DisplayInfo> table, std::optional<DisplayId> current, std::vector<DisplayId> windows) {
    {
      std::lock_guard lock(shared.mutex);
      shared.table = std::move(table);
      shared.current = current;
      ++shared.version;
    }
    std::lock_guard lock(tracks.mutex);
    tracks.displays = std::move(windows);
  }
  V inject(const in::InputEvent& e) {
    auto steps = translate_input_event(state, "A", e);
    inject_steps(displays, injector, steps.value_or(InjectSteps{}), counters);
    return injector.take();
  }
};

// Pointer positions reach the display the technician looks at: the main picture's, or a
// window track's for that move alone.
TEST_F(DisplaysFixture, PointerPositionsGoToTheDisplayShown) {
  const std::vector<media::DisplayInfo> table = {
      {1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}, {3, -1280, 0, 1280, 720, false}};
  publish(table, 2, {3, 1});
  EXPECT_TRUE(refresh_input_displays(state, displays, shared, tracks, injector));
  EXPECT_EQ(injector.take(), V({"target 1920,0 1280x1024"}));
  EXPECT_FALSE(refresh_input_displays(state, displays, shared, tracks, injector));  // same generation
  EXPECT_EQ(state.current_display, 2u);
  EXPECT_EQ(state.window_displays, std::set<DisplayId>({1, 3}));
  ASSERT_EQ(displays.displays.size(), 2u);  // table order
  EXPECT_EQ(displays.displays[0], (InputDisplays::Entry{1, std::nullopt}));
  EXPECT_EQ(displays.displays[1], (InputDisplays::Entry{3, input::DisplayRect{-1280, 0, 1280, 720}}));

  EXPECT_EQ(inject(move_event(1, at(5, 5, 2))), V({"move 5 5"}));  // the main display
  EXPECT_EQ(inject(move_event(2, at(5, 5, 0))), V({"move 5 5"}));
  EXPECT_EQ(inject(move_event(3, at(5, 5, 3))),
            V({"target -1280,0 1280x720", "move 5 5 @3", "target 1920,0 1280x1024"}));
  EXPECT_EQ(inject(move_event(4, at(5, 5, 1))), V({"target none", "move 5 5 @1", "target 1920,0 1280x1024"}));
  EXPECT_EQ(inject(move_event(5, at(5, 5, 9))), V({"move 5 5"}));  // unknown: the main display

  // A display neither main nor a window track is refused (checked before translation).
  EXPECT_FALSE(check_display_change(state, move_event(6, at(1, 1, 2))));
  EXPECT_FALSE(check_display_change(state, move_event(6, at(1, 1, 3))));
  EXPECT_FALSE(check_display_change(state, move_event(6, at(1, 1, 0))));
  EXPECT_FALSE(check_display_change(state, key_event(6, 4, true)));
  publish(table, 2, {});
  refresh_input_displays(state, displays, shared, tracks, injector);
  EXPECT_TRUE(check_display_change(state, move_event(6, at(1, 1, 3))));
  EXPECT_TRUE(check_display_change(state, button_event(6, 1, true, at(1, 1, 1))));
  EXPECT_TRUE(check_display_change(state, wheel_event(6, 0, 1, at(1, 1, 1))));

  // The main picture moves to the primary display: its mapping (no target).
  publish(table, 1, {});
  refresh_input_displays(state, displays, shared, tracks, injector);
  EXPECT_EQ(injector.take(), V({"target 1920,0 1280x1024", "target none"}));
  EXPECT_EQ(state.current_display, 1u);
  // An unknown current display: no check at all.
  publish(table, 7, {});
  refresh_input_displays(state, displays, shared, tracks, injector);
  EXPECT_EQ(state.current_display, 0u);
  EXPECT_FALSE(check_display_change(state, move_event(6, at(1, 1, 3))));
}

TEST_F(DisplaysFixture, FailedInjectionsAreCountedAndTheRestStillInjected) {
  injector.fail = true;
  state.free_for_all = true;
  EXPECT_EQ(inject(text_event(1, "ab")), V({"text ab"}));
  steps_of(state, "B", key_event(1, kCtrl, true));
  EXPECT_EQ(inject(key_event(2, 4, true)), V({"key 224 up", "key 4 down", "key 224 down"}));
  EXPECT_EQ(counters.injection_failures.load(), 4u);
}

}  // namespace
}  // namespace vq::engine
