/*
 * Covers the list of displays from table to wire, and the change from one shared display to
 * another. displays_event picks and encodes entries, and the tests decode its bytes again to see
 * which ids survived. publish_displays and publish_paused run against a shared copy or pause cell,
 * a recording host and a channel whose broadcasts the test drains. switch_main_display works on a
 * MainDisplays, a RecordingPicture and a FakeCaptureFactory: the picture's steps show the order of
 * release, drop and start, and the factory's list shows which displays were requested.
 */
#include <gtest/gtest.h>

#include "fake_capture.hpp"
#include "recording_host.hpp"
#include "vq-engine/displays.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {
namespace {

namespace in = velmarquin::input::v1;
using namespace std::chrono_literals;
using testing::FakeCaptureFactory;
using testing::HostCall;
using testing::RecordingHost;
using transport::DriverInput;

// Puts displays side by side by id: 1 at 0, 2 at 1920, 3 at 3840. The id is cast to signed before
// the arithmetic, and the -1080 puts a negative coordinate through the encoding too.
media::DisplayInfo display(std::uint32_t id, bool primary = false) {
  return media::DisplayInfo{id, static_cast<std::int32_t>(id) * 1920 - 1920, -1080, 1920, 1080, primary};
}

// The failed EXPECT does not stop the test, but std::get throws if the event holds anything other
// than Displays.
in::Displays decode_displays(const transport::Bytes& bytes) {
  auto event = proto::decode_message<in::ControlEvent>(bytes);
  EXPECT_TRUE(event.ok());
  return std::get<in::Displays>(event.value().event);
}

std::vector<std::uint32_t> ids_of(const in::Displays& d) {
  std::vector<std::uint32_t> ids;
  for (auto& x : d.displays) ids.push_back(x.id);
  return ids;
}

TEST(DisplaysEvent, ChoosesCurrentAndPrimaryFirstAndSortsById) {
  std::vector<media::DisplayInfo> ten;
  for (std::uint32_t id = 1; id <= 10; ++id) ten.push_back(display(id, id == 1));
  auto bytes = displays_event(ten, 7, "tech");
  ASSERT_TRUE(bytes);
  auto d = decode_displays(*bytes);
  // Ten displays are cut to eight. The choice runs 7 (current), 1 (primary), then 2, 3, 4, 5, 6, 8
  // in table order, and is sorted by id only afterwards.
  EXPECT_EQ(ids_of(d), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(d.current, 7u);
  EXPECT_EQ(d.switched_by_participant_id, "tech");

  // The current display late in the table is still chosen ahead of the others.
  auto late = displays_event(ten, 10, "");
  // Here the choice is 10, 1, 2 to 7, so display 8 loses its place to the current one.
  EXPECT_EQ(ids_of(decode_displays(*late)), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 10}));

  // No event is made without a current display, with a current id that the table lacks, or with an
  // empty table.
  EXPECT_FALSE(displays_event(ten, std::nullopt, ""));
  EXPECT_FALSE(displays_event(ten, 11, ""));
  EXPECT_FALSE(displays_event({}, 1, ""));
}

TEST(DisplaysEvent, DropsDisplaysFromTheEndOfTheChoiceUntilItFits) {
  std::vector<media::DisplayInfo> table;
  // The primary is the last entry, so it can only survive the cut by being chosen early, not by
  // its place in the table.
  for (std::uint32_t id = 1; id <= 8; ++id) table.push_back(display(id, id == 8));
  const std::string long_id(120, 'x');  // pushes the encoding above 256 bytes
  auto bytes = displays_event(table, 5, long_id);
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), kMaxDisplaysEventBytes);
  auto d = decode_displays(*bytes);
  // Choice order is 5, 8, 1, 2, 3, ...: the later ones go first; current and primary stay.
  auto ids = ids_of(d);
  // Three or more must remain, so that the cut is seen to stop above the floor of two; id 1 is the
  // third of the choice and therefore the first of the sorted ids.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_LT(ids.size(), 8u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 5u), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 8u), ids.end());
  // Exactly a prefix of the choice order is kept, and it is the longest that fits: the same
  // table cut to one more display of that order is still cut back to it.
  const std::vector<std::uint32_t> choice{5, 8, 1, 2, 3, 4, 6, 7};
  std::vector<std::uint32_t> prefix(choice.begin(), choice.begin() + static_cast<std::ptrdiff_t>(ids.size()));
  std::sort(prefix.begin(), prefix.end());
  EXPECT_EQ(ids, prefix);
  // one_more holds the kept displays plus the next of the choice. If that one had fitted, this
  // table would come back whole, so getting the same ids shows that nothing was dropped
  // needlessly.
  std::vector<media::DisplayInfo> one_more;
  for (const auto& entry : table)
    if (std::find(choice.begin(), choice.begin() + static_cast<std::ptrdiff_t>(ids.size()) + 1, entry.id) !=
        choice.begin() + static_cast<std::ptrdiff_t>(ids.size()) + 1)
      one_more.push_back(entry);
  EXPECT_EQ(ids_of(decode_displays(*displays_event(one_more, 5, long_id))), ids);

  // Only two left: sent even though it is still too large.
  const std::string huge(400, 'y');
  // The 400 characters alone exceed the limit, so dropping displays cannot make the event fit; the
  // cut stops at current 5 and primary 8.
  auto two = displays_event(table, 5, huge);
  ASSERT_TRUE(two);
  EXPECT_GT(two->size(), kMaxDisplaysEventBytes);
  EXPECT_EQ(ids_of(decode_displays(*two)), (std::vector<std::uint32_t>{5, 8}));
}

TEST(DisplayTable, HighIdsAreDroppedAndTablesComparedFieldByField) {
  // Id 64 is the highest that stays and 65 the first to go; the remaining entries keep their table
  // order.
  std::vector<media::DisplayInfo> table{display(1), display(65), display(3), display(64)};
  keep_listed_displays(table);
  EXPECT_EQ(table, (std::vector<media::DisplayInfo>{display(1), display(3), display(64)}));

  // The third argument is how many leading entries to compare. The height change sits at index 2,
  // so it shows with a count of 3 and not with 2.
  auto other = table;
  EXPECT_TRUE(displays_equal(table, other, 3));
  other[2].height = 1081;
  EXPECT_FALSE(displays_equal(table, other, 3));
  EXPECT_TRUE(displays_equal(table, other, 2));
  other[0].primary = true;
  EXPECT_FALSE(displays_equal(table, other, 1));
  EXPECT_FALSE(displays_equal(table, other, 4));  // beyond either table
}

// The media loop's publishing: the shared copy, the broadcast and the host's reports.
class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    auto [tx, rx] = transport::unbounded_channel<DriverInput>();
    out = tx;
    sent = std::move(rx);
  }
  // Empties the channel without waiting, so each call returns only what was sent since the
  // previous one. Any other kind of command makes std::get throw and fails the test.
  std::vector<transport::Bytes> broadcasts() {
    std::vector<transport::Bytes> b;
    while (auto item = sent.try_recv())
      b.push_back(std::get<transport::command::BroadcastControl>(std::get<transport::TransportCommand>(*item)).bytes);
    return b;
  }
  RecordingHost host;
  SharedDisplays shared;
  PauseCell pause;
  transport::Sender<DriverInput> out;
  transport::Receiver<DriverInput> sent;
};

TEST_F(PublishTest, SwitchIsReportedOnlyWhenTheCurrentDisplayChanges) {
  // The fields are the table, the current display, who switched to it and the dirty mark.
  MainDisplays main{{display(1, true), display(2)}, 1, "", true};
  publish_displays(main, shared, host, out);
  EXPECT_FALSE(main.dirty);
  EXPECT_EQ(shared.version, 1u);
  EXPECT_EQ(shared.current, 1u);
  ASSERT_EQ(broadcasts().size(), 1u);
  // dirty is already false here, yet the host is told and an event is sent again: publishing does
  // not check the mark itself. The first publish, from no current display to 1, does not count as
  // a switch either.
  publish_displays(main, shared, host, out);  // no change of the current display
  EXPECT_TRUE(host.calls_of(HostOperation::report_display_switch).empty());

  main.current = 2;
  main.switched_by = "tech";
  publish_displays(main, shared, host, out);
  // The switch is reported before the table that contains it, so the host learns who switched
  // first.
  EXPECT_EQ(host.calls(), (std::vector<HostCall>{{HostOperation::report_displays, "2 displays"},
                                                 {HostOperation::report_displays, "2 displays"},
                                                 {HostOperation::report_display_switch, "tech 2"},
                                                 {HostOperation::report_displays, "2 displays"}}));
  EXPECT_EQ(host.displays_reported.back(), (DisplayState{main.table, 2, "tech"}));
  auto b = broadcasts();
  // The first broadcast was drained above, so these belong to the second and third publish.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(decode_displays(b.back()).current, 2u);
  EXPECT_EQ(shared.version, 3u);

  // Without a current display the shared copy and the host still learn the table; no event.
  main.current.reset();
  // The host's fourth table report still arrives, although displays_event has nothing to encode
  // without a current display.
  publish_displays(main, shared, host, out);
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_EQ(host.displays_reported.size(), 4u);
}

TEST_F(PublishTest, PausedEventOnlyWhenTheReasonChanges) {
  // A fresh cell already holds kPauseUnspecified, so publishing it is no change; after a lock the
  // same value is one, and goes out as the end of the pause.
  publish_paused(pause, kPauseUnspecified, out);
  EXPECT_TRUE(broadcasts().empty());
  publish_paused(pause, kPauseLocked, out);
  publish_paused(pause, kPauseLocked, out);
  auto b = broadcasts();
  ASSERT_EQ(b.size(), 1u);
  auto event = proto::decode_message<in::ControlEvent>(b[0]).value();
  EXPECT_EQ(std::get<in::Paused>(event.event).reason, in::PauseReason::PAUSE_REASON_LOCKED);
  publish_paused(pause, kPauseUnspecified, out);
  EXPECT_EQ(broadcasts().size(), 1u);
}

// A main picture that writes down what the switch asks of it.
class RecordingPicture : public MainPicture {
 public:
  // Keeps references, so main and factory must outlive the picture; start_capture writes its
  // result into the test's own MainDisplays.
  explicit RecordingPicture(MainDisplays& main, FakeCaptureFactory& factory) : main_(main), factory_(factory) {}
  bool capturing = true;
  std::vector<std::string> steps;
  std::optional<media::Instant> retry_at;

  bool has_capture() const override { return capturing; }
  void drop_capture() override {
    capturing = false;
    steps.push_back("drop");
  }
  bool held = false;  // a window stream keeps the display past the wait
  bool release_display_for_main(DisplayId d) override {
    steps.push_back("release " + std::to_string(d));
    return !held;
  }
  // Written down as "reopen" because the switch comes here only to fall back; the new display is
  // requested from the factory directly and shows up only in its opened list.
  Result<std::unique_ptr<media::ScreenCapture>, std::string> open_capture(std::optional<DisplayId> d) override {
    steps.push_back("reopen " + std::to_string(d.value_or(0)));
    return factory_.open_screen_capture(d);
  }
  // The current display is taken from the capture itself, not from the id that was asked for.
  void start_capture(std::unique_ptr<media::ScreenCapture> capture, const ParticipantId& switcher, media::Instant) override {
    capturing = true;
    main_.current = capture->captured_display_id();
    main_.switched_by = switcher;
    steps.push_back("start " + std::to_string(main_.current.value_or(0)) + " by '" + switcher + "'");
  }
  void stop_capture() override { steps.push_back("stop"); }
  void retry_capture_at(media::Instant at) override { retry_at = at; }

 private:
  MainDisplays& main_;
  FakeCaptureFactory& factory_;
};

TEST(DisplaySwitch, SwitchReleasesTheWindowTrackThenOpensTheDisplay) {
  FakeCaptureFactory factory;
  MainDisplays main{{display(1, true), display(2)}, 1, "", false};
  RecordingPicture picture(main, factory);
  const media::Instant now = media::Instant{} + 1h;
  switch_main_display(main, picture, factory, 2, "tech", now);
  // The window track must let go of display 2 before the old capture is dropped, and only then is
  // the new one opened. No "reopen" step appears, and the factory saw a single request.
  EXPECT_EQ(picture.steps, (std::vector<std::string>{"release 2", "drop", "start 2 by 'tech'"}));
  EXPECT_EQ(factory.opened, (std::vector<std::optional<std::uint32_t>>{2u}));
}

// A window stream that does not give the display up in time: the switch is refused before the
// current picture is touched, and it goes on.
TEST(DisplaySwitch, RefusedWhileAWindowStreamHoldsTheDisplay) {
  FakeCaptureFactory factory;
  MainDisplays main{{display(1, true), display(2)}, 1, "", false};
  RecordingPicture picture(main, factory);
  picture.held = true;
  const media::Instant now = media::Instant{} + 1h;
  switch_main_display(main, picture, factory, 2, "tech", now);
  EXPECT_EQ(picture.steps, (std::vector<std::string>{"release 2"}));
  EXPECT_TRUE(picture.capturing);
  EXPECT_TRUE(factory.opened.empty());
  EXPECT_EQ(main.current, 1u);
  EXPECT_FALSE(picture.retry_at);
}

TEST(DisplaySwitch, IgnoredSwitches) {
  FakeCaptureFactory factory;
  MainDisplays main{{display(1, true), display(2)}, 1, "", false};
  RecordingPicture picture(main, factory);
  const media::Instant now = media::Instant{} + 1h;
  // Each call is turned away before the release step, so neither a window stream nor the running
  // picture is disturbed.
  switch_main_display(main, picture, factory, 1, "tech", now);  // already current
  switch_main_display(main, picture, factory, 3, "tech", now);  // not in the table
  picture.capturing = false;
  switch_main_display(main, picture, factory, 2, "tech", now);  // no capture
  EXPECT_TRUE(picture.steps.empty());
  EXPECT_TRUE(factory.opened.empty());
}

TEST(DisplaySwitch, FailureFallsBackToThePreviousDisplayThenRetriesLater) {
  FakeCaptureFactory factory;
  factory.failing = {2};
  MainDisplays main{{display(1, true), display(2)}, 1, "", false};
  RecordingPicture picture(main, factory);
  const media::Instant now = media::Instant{} + 1h;
  switch_main_display(main, picture, factory, 2, "tech", now);
  // Display 2 fails to open, so display 1 is reopened with an empty switcher: the return is not
  // put down to "tech". As a picture is running again, no retry is set.
  EXPECT_EQ(picture.steps, (std::vector<std::string>{"release 2", "drop", "reopen 1", "start 1 by ''"}));
  EXPECT_FALSE(picture.retry_at);

  // Now the fallback fails as well. The fallback above called start_capture, so the picture counts
  // as capturing and this switch is not ignored.
  factory.failing = {1, 2};
  main.current = 1;
  picture.steps.clear();
  switch_main_display(main, picture, factory, 2, "tech", now);
  EXPECT_EQ(picture.steps, (std::vector<std::string>{"release 2", "drop", "reopen 1", "stop"}));
  // With neither display open the capture is stopped, and the next attempt is set two seconds
  // after the instant passed in.
  EXPECT_EQ(picture.retry_at, now + 2s);
}

}  // namespace
}  // namespace vq::engine
