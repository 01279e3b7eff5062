// The View's publication: one event per change, the support window's title, bringing the
// window forward for new questions, and the indicator's record.
#include "vq-app/shell/view_sink.hpp"

#include <gtest/gtest.h>

#include "fake_app_handle.hpp"
#include "customer_rig.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using Status = ses::ParticipantStatus;

// Stands in for the application's windows and records what the sink asks of them, so a test can
// compare whole lists. A title is recorded only when it was really set, while an attention request
// is recorded even if its window is missing.
class Windows final : public app::shell::testing::FakeAppHandle {
 public:
  void emit(std::string event, std::string json, std::vector<std::string> labels) override {
    events.push_back({std::move(event), std::move(json), std::move(labels)});
  }
  bool set_title(std::string_view label, std::string_view title) override {
    if (!has_window(label) || fail_titles) return false;
    titles.emplace_back(title);
    return true;
  }
  bool request_attention(std::string_view label, bool critical) override {
    attention.push_back(std::string(label) + (critical ? " critical" : " informational"));
    return has_window(label);
  }
  struct Event {
    std::string name, json;
    std::vector<std::string> to;
  };
  std::vector<Event> events;
  std::vector<std::string> titles;
  std::vector<std::string> attention;
  // Makes set_title fail although the window exists, and the failed attempt leaves no trace in
  // titles.
  bool fail_titles = false;
};

// The member order matters: the sink is built from windows and indicator, and app from sink and
// clock, so those must be declared first. The sync callback captures this, so a rig has to stay
// where it was built.
struct SinkRig {
  Windows windows;
  std::shared_ptr<IndicatorState> indicator = std::make_shared<IndicatorState>();
  int syncs = 0;
  std::shared_ptr<WindowViewSink> sink =
      std::make_shared<WindowViewSink>(windows, indicator, [this] { ++syncs; });
  std::shared_ptr<media::ManualClock> clock = std::make_shared<media::ManualClock>();
  AppState app{sink, AppClocks{clock, [] { return kWallStart; }, nullptr}};

  // Without a window of this label the fake's set_title would return false and no title would be
  // recorded.
  SinkRig() { windows.windows.insert("main"); }
  // One full round: edit the state, publish, then run the work posted to the windows. The checks
  // after it rely on that last step having run.
  template <class F>
  void change(F&& f) {
    app.with_state(std::forward<F>(f));
    app.publish_view_if_changed();
    windows.run_posted();
  }
};

TEST(Publication, OneEventPerChangeToEveryWindowAndTheTitleOnce) {
  SinkRig rig;
  rig.change([](CustomerState& s) { s.set_phase(Phase::start); });
  rig.app.publish_view_if_changed();  // nothing changed: no event
  ASSERT_EQ(rig.windows.events.size(), 1u);
  EXPECT_EQ(rig.windows.events[0].name, "view");
  // An empty label list is how an event is addressed to every window.
  EXPECT_TRUE(rig.windows.events[0].to.empty());
  EXPECT_EQ(nlohmann::json::parse(rig.windows.events[0].json)["phase"], "start");
  EXPECT_EQ(rig.windows.titles, std::vector<std::string>{"Velmarquin"});
  rig.change([](CustomerState& s) { s.set_phase(Phase::enter_code); });
  rig.change([](CustomerState& s) { s.set_phase(Phase::connecting); });
  // Three changes of phase give three events but only two titles, because two neighbouring phases
  // share one title and it is not set twice.
  EXPECT_EQ(rig.windows.events.size(), 3u);
  EXPECT_EQ(rig.windows.titles, (std::vector<std::string>{"Velmarquin", "Velmarquin Ready Help"}));
}

TEST(Publication, ATitleThatCouldNotBeSetIsTriedAgain) {
  SinkRig rig;
  rig.windows.fail_titles = true;
  rig.change([](CustomerState& s) { s.set_phase(Phase::enter_code); });
  rig.windows.fail_titles = false;
  rig.change([](CustomerState& s) { s.set_phase(Phase::connecting); });
  // A single entry proves the retry: the first attempt failed and was not recorded, so this title
  // can only come from the second change.
  EXPECT_EQ(rig.windows.titles, std::vector<std::string>{"Velmarquin Ready Help"});
}

TEST(Publication, NewQuestionsBringTheWindowForwardOnce) {
  SinkRig rig;
  const auto forward = [&] {
    // Counts one particular call in the fake's log, so forward() is a running total over the whole
    // test: 1, 1, 2, 3, 3, 4.
    return std::count(rig.windows.calls.begin(), rig.windows.calls.end(), std::string("unminimize main"));
  };
  rig.change([](CustomerState& s) {
    s.set_phase(Phase::session);
    s.set_participants({participant("t1", "Tess")});
  });
  EXPECT_EQ(forward(), 1);
  EXPECT_EQ(rig.windows.attention, std::vector<std::string>{"main informational"});
  // The same request in later publications does not flash again; a second technician's does.
  rig.change([](CustomerState& s) { s.hotkey = "Ctrl+Alt+Shift+X"; });
  EXPECT_EQ(forward(), 1);
  rig.change([](CustomerState& s) { s.set_participants({participant("t1", "Tess"), participant("t2", "Ravi")}); });
  EXPECT_EQ(forward(), 2);
  // A file offer with a new key; the same key again does not; gone and back it does.
  const auto offer = [](std::optional<std::string> key) {
    // The key is captured by value because the parameter is gone once offer returns.
    return [key](CustomerState& s) {
      s.files.asking = key ? std::optional(engine::FileAsk{*key, "t1", "a", 1, false}) : std::nullopt;
      s.files.transfers.push_back({});  // something else changes too
    };
  };
  rig.change(offer("f1"));
  EXPECT_EQ(forward(), 3);
  // The extra transfer makes this state differ from the last one although the key is the same, so
  // the steady count comes from the key and not from a skipped publication.
  rig.change(offer("f1"));
  EXPECT_EQ(forward(), 3);
  // Withdrawing the offer makes the sink forget the key, so f1 counts as new afterwards.
  rig.change(offer(std::nullopt));
  rig.change(offer("f1"));
  EXPECT_EQ(forward(), 4);
  // A guest asking for control: critical attention, once per question.
  rig.change([](CustomerState& s) {
    s.guest.emplace();
    s.guest->control_ask.ask = ControlAsk{false, 0, "g", true};
  });
  // Changing only the time of an open question does not make it a new one.
  rig.change([](CustomerState& s) { s.guest->control_ask.ask->since_ms = 1; });
  rig.change([](CustomerState& s) { s.guest->control_ask.ask.reset(); });
  rig.change([](CustomerState& s) { s.guest->control_ask.ask = ControlAsk{false, 0, "g", true}; });
  // Two in total: one for the first question and one for the identical question asked after the
  // reset.
  EXPECT_EQ(std::count(rig.windows.attention.begin(), rig.windows.attention.end(), std::string("main critical")), 2);
}

TEST(Publication, TheIndicatorFollowsTheViewAndTheSharedDisplay) {
  SinkRig rig;
  // The left display starts at a negative x, so the area check below also covers coordinates left
  // of the origin.
  const media::DisplayInfo left{1, -1920, 0, 1920, 1080, false}, right{2, 0, 0, 2560, 1440, true};
  rig.change([](CustomerState& s) {
    s.set_phase(Phase::session);
    s.set_participants({participant("t1", "Tess", Status::PARTICIPANT_STATUS_APPROVED)});
  });
  EXPECT_EQ(rig.syncs, 0);
  // The shown display switching while nobody may see starts nothing.
  rig.change([&](CustomerState& s) { s.monitors.report_displays({{left, right}, 1, ""}); });
  EXPECT_EQ(rig.syncs, 0);
  // Permission to see is what starts the indicator, and it picks up display 1, which was reported
  // earlier.
  rig.change([](CustomerState& s) { s.allowed["t1"] = Access{true, false}; });
  EXPECT_EQ(rig.syncs, 1);
  {
    // The inner block releases the mutex before the next change publishes again.
    std::lock_guard lock(rig.indicator->mutex);
    EXPECT_TRUE(rig.indicator->wanted);
    EXPECT_EQ(rig.indicator->shown_area, (ScreenArea{-1920, 0, 1920, 1080}));
  }
  rig.change([&](CustomerState& s) { s.monitors.report_displays({{left, right}, 2, ""}); });
  EXPECT_EQ(rig.syncs, 2);
  // The view changes here, but neither the permission nor the shown display does, so no sync
  // follows.
  rig.change([](CustomerState& s) { s.hotkey = "x"; });
  EXPECT_EQ(rig.syncs, 2);
  rig.change([](CustomerState& s) { finish_session_state(s, EndedBy::you); });
  EXPECT_EQ(rig.syncs, 3);
  std::lock_guard lock(rig.indicator->mutex);
  EXPECT_FALSE(rig.indicator->wanted);
}

TEST(Publication, ADetachedSinkLeavesTheWindowsAlone) {
  SinkRig rig;
  rig.sink->detach();
  rig.change([](CustomerState& s) { s.set_phase(Phase::session); });
  EXPECT_TRUE(rig.windows.events.empty());
  // Nothing is left in the queue either, so no late task can reach the windows.
  EXPECT_EQ(rig.windows.run_posted(), 0);
}

}  // namespace
}  // namespace vq::customer
