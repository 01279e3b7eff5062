/*
 * Pins the contract between the engine and its host programs, and the arithmetic of the session
 * clock. The first test fixes the number and name of each host operation. The next two drive a
 * RecordingHost through the engine's and the transport's interface and compare its log of
 * operation and argument text, so the order of calls matters as much as their arguments. The last
 * test moves a manual clock by exact amounts and reads whole milliseconds back.
 */
#include <gtest/gtest.h>

#include "recording_host.hpp"
#include "vq-engine/session_clock.hpp"

namespace vq::engine {
namespace {

using testing::HostCall;
using testing::RecordingHost;

// Both host programs list the operations in this order; the numbers are part of the interface.
TEST(SessionHostOperations, TableOfOperationsInOrder) {
  // The position in this list is the operation's number, counted from 0: list_feature_recipients
  // is 0 and set_check_code is 19. Inserting a name anywhere but at the end renumbers those after
  // it.
  const std::vector<std::string_view> expected = {
      "list_feature_recipients", "check_may_control",    "check_session_ended",   "set_lease_holder",
      "get_input_policy",        "get_clipboard_shared", "check_may_hide_screen", "set_privacy_screen",
      "announce_features",       "request_feature",      "list_sound_listeners",  "list_recorders",
      "report_display_switch",   "report_displays",      "set_previews_running",  "set_shared_windows",
      "list_window_viewers",     "report_window_opened", "report_previews_started", "set_check_code",
      "check_may_send_files",    "update_file_offer",    "record_file_transfer"};
  // A fatal check, because the loop below casts each index to an operation and a wrong length
  // would make its results meaningless. A new operation fails here until it is added to the list.
  ASSERT_EQ(expected.size(), kHostOperationCount);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(host_operation_name(static_cast<HostOperation>(i)), expected[i]) << "operation " << i;
  // The first number past the table gives an empty name.
  EXPECT_EQ(host_operation_name(static_cast<HostOperation>(kHostOperationCount)), "");
}

// Every operation reaches the host with its arguments, and queries give the host's answers.
TEST(SessionHostOperations, RecordingHostSeesEveryOperationWithItsArguments) {
  // Answers not set here keep their defaults, which the checks below expect to be false or an
  // empty list.
  auto host = std::make_shared<RecordingHost>();
  host->recipients = {"a", "b"};
  host->recorders = {"b"};
  host->may_control = true;
  host->policy = {false, "a"};
  SessionHost& h = *host;

  // The calls from here on follow the numbering of the operations, because the loop at the end
  // requires entry i of the log to be operation i.
  EXPECT_EQ(h.list_feature_recipients(), (std::vector<ParticipantId>{"a", "b"}));
  EXPECT_TRUE(h.check_may_control("a"));
  EXPECT_FALSE(h.check_session_ended());
  // No holder is logged as "(none)", which keeps it apart from the empty text of operations
  // without arguments.
  h.set_lease_holder(std::nullopt);
  EXPECT_EQ(h.get_input_policy(), (InputPolicy{false, "a"}));
  EXPECT_FALSE(h.get_clipboard_shared());
  EXPECT_FALSE(h.check_may_hide_screen("a"));
  h.set_privacy_screen("a", true);
  h.announce_features("b");
  h.request_feature(FeatureKind::sound, "b", true);
  EXPECT_TRUE(h.list_sound_listeners().empty());
  EXPECT_EQ(h.list_recorders(), (std::vector<ParticipantId>{"b"}));
  h.report_display_switch("a", 2);
  // The log keeps just the number of displays, so a wrong size or position would not show up in
  // this test.
  h.report_displays(DisplayState{{media::DisplayInfo{1, 0, 0, 800, 600, true}}, 1, ""});
  h.set_previews_running(true);
  h.set_shared_windows({2, 3});
  EXPECT_TRUE(h.list_window_viewers().empty());
  h.report_window_opened("b", 3);
  h.report_previews_started("b");
  h.set_check_code("a", CheckCodeChange::removal());
  EXPECT_FALSE(h.check_may_send_files("a"));
  h.update_file_offer(FileViewState{});
  FileTransferRecord record;
  record.participant_id = "b";
  record.bytes = 42;
  h.record_file_transfer(record);

  const std::vector<HostCall> expected = {
      {HostOperation::list_feature_recipients, ""}, {HostOperation::check_may_control, "a"},
      {HostOperation::check_session_ended, ""},     {HostOperation::set_lease_holder, "(none)"},
      {HostOperation::get_input_policy, ""},        {HostOperation::get_clipboard_shared, ""},
      {HostOperation::check_may_hide_screen, "a"},  {HostOperation::set_privacy_screen, "a on"},
      {HostOperation::announce_features, "b"},      {HostOperation::request_feature, "1 b on"},
      {HostOperation::list_sound_listeners, ""},    {HostOperation::list_recorders, ""},
      {HostOperation::report_display_switch, "a 2"}, {HostOperation::report_displays, "1 displays"},
      {HostOperation::set_previews_running, "on"},  {HostOperation::set_shared_windows, "2 3"},
      {HostOperation::list_window_viewers, ""},     {HostOperation::report_window_opened, "b 3"},
      {HostOperation::report_previews_started, "b"}, {HostOperation::set_check_code, "a remove"},
      {HostOperation::check_may_send_files, "a"},   {HostOperation::update_file_offer, "0 transfers"},
      {HostOperation::record_file_transfer, "b 42"}};
  EXPECT_EQ(host->calls(), expected);
  // One call per operation, in the table's order.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(expected[i].op), i);
}

// The transport knows only a code or no code; both arrive as operation 19, unchecked.
TEST(SessionHostOperations, TransportCheckCodeArrivesAsOperation19) {
  auto host = std::make_shared<RecordingHost>();
  // Calling through the transport's interface selects its own set_check_code, which takes an
  // optional string instead of a CheckCodeChange. A missing code is therefore logged as "none
  // unchecked", not as the "remove" of an engine removal.
  std::shared_ptr<transport::SessionHost> as_transport = host;
  as_transport->set_check_code("p1", std::string("123456"));
  as_transport->set_check_code("p2", std::nullopt);
  EXPECT_EQ(host->calls(), (std::vector<HostCall>{{HostOperation::set_check_code, "p1 code 123456 unchecked"},
                                                  {HostOperation::set_check_code, "p2 none unchecked"}}));
}

TEST(SessionClockTest, WholeMillisecondsSinceStartAndNeverBackwards) {
  auto clock = std::make_shared<media::ManualClock>();
  SessionClock session(clock);
  EXPECT_EQ(session.now_ms(), 0u);
  // 1,999,999 microseconds are 1999.999 ms, which must be cut to 1999 and not rounded up. The
  // single microsecond added next completes 2000, so the cut remainder is not lost.
  clock->advance(std::chrono::microseconds(1999'999));
  EXPECT_EQ(session.now_ms(), 1999u);
  clock->advance(std::chrono::microseconds(1));
  EXPECT_EQ(session.now_ms(), 2000u);
  const media::Instant start{std::chrono::seconds(10)};
  // A time before the start gives 0; an unsigned result would otherwise wrap to a huge number.
  EXPECT_EQ(session_millis(start, start - std::chrono::seconds(1)), 0u);
  // 365 days of 86,400,000 ms exceed the 32-bit maximum of 4,294,967,295, so the result has to be
  // 64 bits wide.
  EXPECT_EQ(session_millis(start, start + std::chrono::hours(24 * 365)), 31'536'000'000u);
}

}  // namespace
}  // namespace vq::engine
