// The decision log on a virtual clock: texts, day files, size limits and tidying.
#include "decision_log.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace vq::service {
namespace {

using namespace std::chrono;
using testing::put;
using testing::slurp;
using testing::TempFolder;

constexpr std::int64_t kDay = 20000;  // 2024-10-04

// Counts from 1970 in UTC days of 86400 seconds, so at(kDay, 60) is one minute past midnight on
// day 20000.
system_clock::time_point at(std::int64_t day, std::int64_t second = 0) {
  return system_clock::time_point(seconds(day * 86400 + second));
}

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(DecisionLog, EventTexts) {
  using namespace event;
  using vq::core::ConsentMode;
  // Each row pairs an event with its exact text and whether it is routine. Routine events are the
  // ones the log gives up first as a day's file grows. The rows also fix how outside text is made
  // harmless to the line format: an id that is not a uuid is written as "-", and a tab or carriage
  // return becomes "?".
  struct Case {
    DecisionEvent e;
    std::string text;
    bool routine;
  } cases[] = {
      {Started{}, "started version=0.1.5", false},
      {Stopped{"failed", ""}, "stopped how=failed", false},
      {Stopped{"failed", "device_file"}, "stopped how=failed why=device_file", false},
      {Online{}, "online", true},
      {Offline{}, "offline code=none", true},
      {Offline{4403}, "offline code=4403", true},
      {SignInFailed{"transport"}, "sign_in_failed kind=transport", true},
      {Policy{ConsentMode::ask_if_present, true, false}, "policy mode=ask_if_present view=yes control=no", true},
      {PolicyAhead{4102444800000, 1800000000000},
       "policy_refused reason=ahead_of_clock issued_at=4102444800000 clock=1800000000000", true},
      {PolicyRefused{"not_newer", 1800000000000, 1800000000001},
       "policy_refused reason=not_newer issued_at=1800000000000 floor=1800000000001", true},
      {PolicyRefused{"bad_signature", 0, 7}, "policy_refused reason=bad_signature", true},
      {TenMinutes{TenMinutes::From::kept, 42}, "ten_minutes kept seconds_left=42", false},
      {TenMinutes{TenMinutes::From::not_kept}, "ten_minutes not_kept", false},
      {Request{kUuid, std::nullopt, Decision::deny, true, false, true},
       "request session=" + kUuid + " mode=none present=yes recent_no=no decision=deny helper=yes", false},
      {Question{"not a uuid", {Heard::answered, true, true}, std::nullopt, 9},
       "question session=- heard=allow_control shown_after_ms=none after_ms=9", false},
      {Question{kUuid, {Heard::answered, false, false}, 3, 9},
       "question session=" + kUuid + " heard=no shown_after_ms=3 after_ms=9", false},
      {Outcome{kUuid, Outcome::Kind::joined, true, false, {}}, "outcome session=" + kUuid + " joined view=yes control=no", false},
      {Outcome{"x", Outcome::Kind::declined, false, false, "policy"}, "outcome session=- declined reason=policy", false},
      {Busy{kUuid}, "busy session=" + kUuid + " in=session", true},
      {SessionEnded{kUuid, 61, "end"}, "session_ended session=" + kUuid + " by=end seconds=61", false},
      {HelperStarted{77}, "helper_started pid=77", false},
      {HelperFailed{"launch\tnow\r"}, "helper_failed step=launch?now?", false},
      {HelperExited{77, std::nullopt}, "helper_exited pid=77 code=none", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision_event_text(c.e), c.text);
    EXPECT_EQ(is_routine(c.e), c.routine) << c.text;
  }
  // This id still has 36 characters, but the last is a space, so the right length alone does not
  // make a uuid.
  EXPECT_EQ(decision_event_text(event::Busy{"0f8fad5b-d9cb-469f-a165-70867728950 "}), "busy session=- in=session");
  // 3661 seconds are 1 hour, 1 minute and 1 second past midnight.
  EXPECT_EQ(utc_time_stamp(kDay * 86400 + 3661), "2024-10-04T01:01:01Z");
  EXPECT_EQ(decision_log_name(kDay), "decisions-2024-10-04.log");
}

TEST(DecisionLog, OneFileADayAndTheFirstLineOfADayTidies) {
  TempFolder t;
  // Second 86399 is 23:59:59, the last of the day, so one second more reaches the next day's file.
  auto now = at(kDay, 86399);
  // The clock is captured by reference, so each later assignment to now moves the log's time as
  // well.
  DecisionLog log(t / "logs", [&] { return now; });
  fs::create_directory(t / "logs");
  // On kDay this file is the oldest of the seven days kept. It only falls out of the window when
  // the first line of kDay + 1 is written.
  put(t / "logs" / decision_log_name(kDay - 6), "");
  put(t / "logs" / decision_log_name(kDay - 7), "");
  log.log_decision_event(event::Started{});
  now = at(kDay + 1, 0);
  log.log_decision_event(event::Online{});
  EXPECT_EQ(slurp(t / "logs" / decision_log_name(kDay)), "2024-10-04T23:59:59Z started version=0.1.5\n");
  EXPECT_EQ(slurp(t / "logs" / decision_log_name(kDay + 1)), "2024-10-05T00:00:00Z online\n");
  EXPECT_FALSE(fs::exists(t / "logs" / decision_log_name(kDay - 6)));  // seven days before the new day
  EXPECT_FALSE(fs::exists(t / "logs" / decision_log_name(kDay - 7)));
  // Before 1970: nothing.
  now = system_clock::time_point(seconds(-5));
  // Nothing is compared here: the two calls only have to return with a clock that has no valid
  // day.
  log.log_decision_event(event::Started{});
  log.tidy();
}

TEST(DecisionLog, RoutineStopsAt768KiBAndDecisionsCloseTheDay) {
  TempFolder t;
  fs::create_directory(t / "logs");
  const auto file = t / "logs" / decision_log_name(kDay);
  // 800000 bytes lie above 768 KiB (786432) and below 1 MiB (1048576), so a routine event is
  // dropped while a decision is still written.
  put(file, std::string(800000, 'x'));
  {
    DecisionLog log(t / "logs", [] { return at(kDay, 60); });
    log.log_decision_event(event::Online{});
    EXPECT_EQ(fs::file_size(file), 800000u);
    log.log_decision_event(event::HelperStarted{1});
    // 42 bytes are the 20 of the time stamp, a space, the 20 of "helper_started pid=1" and the
    // line end.
    EXPECT_EQ(fs::file_size(file), 800000u + 42);
  }
  // The decision that would pass 1 MiB is replaced by " log_full"; later events are dropped.
  put(file, std::string(kDecisionLimit - 30, 'x'));
  {
    // Only 30 bytes are left in the file. The helper_started line needs 42 and does not fit, while
    // the closing line takes 20 + 9 + 1 = 30 and fills the file exactly to the limit.
    DecisionLog log(t / "logs", [] { return at(kDay, 60); });
    log.log_decision_event(event::HelperStarted{1});
    // Comes after the closing line and must leave no trace; the size check below would show a
    // second line.
    log.log_decision_event(event::HelperStarted{2});
    const auto text = slurp(file);
    EXPECT_EQ(text.substr(text.size() - 30), "2024-10-04T00:01:00Z log_full\n");
    EXPECT_EQ(text.size(), kDecisionLimit - 30 + 30);
  }
  // After a restart the same day the file is recognised as full by its last line.
  put(file, "2024-10-04T00:01:00Z log_full\n");
  {
    // The file holds just 30 bytes here, so its size cannot be why the event is dropped. The new
    // log has to read the last line to know that the day is closed.
    DecisionLog log(t / "logs", [] { return at(kDay, 61); });
    log.log_decision_event(event::Started{});
    EXPECT_EQ(slurp(file), "2024-10-04T00:01:00Z log_full\n");
  }
}

TEST(DecisionLog, TidyKeepsSevenDaysAndStrangeNames) {
  TempFolder t;
  fs::create_directory(t / "logs");
  // Nine days from kDay back to kDay - 8, of which the last two are past the limit.
  for (int back = 0; back <= 8; ++back) put(t / "logs" / decision_log_name(kDay - back), "");
  put(t / "logs" / decision_log_name(kDay + 3), "");
  // Each name misses the pattern in one way: a malformed date, no date, another name altogether,
  // or a good old date with the wrong ending. Tidying must go by the whole name, not by its start
  // or its length.
  for (const char* other : {"decisions-2001-1-01x.log", "decisions-yesterday.log", "notes.txt", "decisions-2001-01-01.txt"})
    put(t / "logs" / other, "");
  DecisionLog log(t / "logs", [] { return at(kDay, 5); });
  log.tidy();
  int left = 0;
  // A proper log name has 24 characters: 10 for "decisions-", 10 for the date and 4 for ".log".
  // Two of the strange names happen to have that length too, so they are counted along.
  for (const auto& e : fs::directory_iterator(t / "logs")) left += e.path().filename().string().size() == 24 ? 1 : 0;
  EXPECT_FALSE(fs::exists(t / "logs" / decision_log_name(kDay - 7)));
  EXPECT_FALSE(fs::exists(t / "logs" / decision_log_name(kDay - 8)));
  EXPECT_TRUE(fs::exists(t / "logs" / decision_log_name(kDay - 6)));
  EXPECT_TRUE(fs::exists(t / "logs" / decision_log_name(kDay + 3)));
  EXPECT_TRUE(fs::exists(t / "logs" / "decisions-yesterday.log"));
  EXPECT_TRUE(fs::exists(t / "logs" / "decisions-2001-1-01x.log"));
  EXPECT_EQ(left, 8 + 2);  // seven kept days, the future one, and the two 24-character strangers
}

}  // namespace
}  // namespace vq::service
