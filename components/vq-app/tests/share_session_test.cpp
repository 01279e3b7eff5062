// vq-share, the headless test front: its command line, the lines it prints from the person's
// View, the lines it reads, and the checks it keeps from the sharing program before it.
#include "share_session.hpp"

#include <gtest/gtest.h>

#include "customer_rig.hpp"
#include "vq-customer/desktop_customer.hpp"
#include "vq-customer/session_runner.hpp"

namespace vq::share {
namespace {

using nlohmann::json;
using namespace customer::testing;
using customer::Phase;

// A refused command line gives an empty result and a reason in `why`, so the same `o` and `why`
// serve case after case, and the reason is printed if a good line is turned down.
TEST(ShareOptions, CommandLine) {
  std::string why;
  auto o = parse_options({"--code", "0123456789", "--consent", "control", "--consent", "view", "--address", "10.0.0.1"},
                         why);
  ASSERT_TRUE(o) << why;
  EXPECT_EQ(o->code, "0123456789");
  EXPECT_EQ(o->consent_control, false);  // the last one counts
  ASSERT_TRUE(o->address);
  o = parse_options({"--code", "0123456789"}, why);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->consent_control, std::nullopt);  // the test answers through commands
  EXPECT_EQ(o->initial_bitrate, std::nullopt);
  o = parse_options({"--code", "0123456789", "--initial-bitrate", "4000000"}, why);
  ASSERT_TRUE(o) << why;
  EXPECT_EQ(o->initial_bitrate, 4'000'000u);
  // Each entry breaks one rule: a code of three digits instead of ten, bitrates of 99999 and -5,
  // 9999999999, which is above the 32-bit limit of 4294967295, a consent word other than view or
  // control, an IPv6 address, an option without its value, and an unknown option.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--code", "123"},
                                                               {"--code", "0123456789", "--initial-bitrate", "99999"},
                                                               {"--code", "0123456789", "--initial-bitrate", "-5"},
                                                               {"--code", "0123456789", "--initial-bitrate", "9999999999"},
                                                               {"--code", "0123456789", "--consent", "all"},
                                                               {"--code", "0123456789", "--address", "::1"},
                                                               {"--code"},
                                                               {"--what", "x"}}) {
    EXPECT_FALSE(parse_options(bad, why));
    EXPECT_FALSE(why.empty());
  }
}

// A session through the front's lines: the scripted person's requests, then its lines.
TEST(ShareLines, WhatThePersonSeesAsLines) {
  // Declared before the printer, whose callback keeps a reference to it, so it is destroyed after
  // the printer and the rig.
  std::vector<json> lines;
  auto printer = std::make_shared<PersonLines>([&](const json& l) { lines.push_back(l); }, true);
  Rig rig(true, printer);
  // The rig is built with the printer, so the printer can only be given the app afterwards; this
  // has to come before help is started.
  printer->attach(rig.app);
  rig.connector->snapshot = snapshot_of({participant("t1", "Tess")});
  auto& connector = *rig.connector;
  rig.then([&] {
    EXPECT_EQ(printer->take_requests(), std::vector<std::string>{"t1"});
    EXPECT_TRUE(printer->take_requests().empty());  // each request once
    customer::decide(*rig.app, "t1", true, true);
    rig.app->current_host()->set_check_code("t1", engine::CheckCodeChange::of("123456", true));
  });
  // The link is looked up when the step runs, because help has not been started yet here. The
  // first wait after a loss is 1 s, so a drop at 1,000 ms leaves time to be back before the end at
  // 3,000 ms.
  rig.at_ms(1'000, [&] { connector.link().drop(); });
  rig.at_ms(3'000, [&] {
    EXPECT_FALSE(printer->done());
    customer::end_session_now(*rig.app);
  });
  ASSERT_TRUE(customer::start_ready_help(rig.app, std::string("0123456789")));
  rig.driver_body();
  std::vector<std::string> types;
  // The left-out types can appear between the others; without them the order of the remaining
  // lines can be compared exactly.
  for (const auto& l : lines)
    if (l["type"] != "view" && l["type"] != "displays" && l["type"] != "files") types.push_back(l["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"ready", "consented", "checkCode", "reconnecting", "reconnected",
                                             "ended"}));
  const auto ready = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["type"] == "ready"; });
  EXPECT_EQ((*ready)["sessionId"], "s1");
  EXPECT_EQ((*ready)["participantId"], "me");
  const auto code = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["type"] == "checkCode"; });
  // The digits set as 123456 are printed in two groups of three. Comparing the whole object also
  // catches a missing or an extra field.
  EXPECT_EQ(*code, (json{{"type", "checkCode"}, {"participant", "t1"}, {"code", "123 456"}, {"committed", true},
                         {"renewed", false}}));
  // The last view still comes after the "ended" line, so "ended" is not the end of the output.
  EXPECT_EQ(lines.back()["type"], "view");
  EXPECT_EQ(lines.back()["view"]["phase"], "ended");
  EXPECT_TRUE(printer->done());
  EXPECT_EQ(printer->status(), 0);
}

TEST(ShareLines, ARefusedCodeIsAnError) {
  std::vector<json> lines;
  // No app is attached here: the views are made by hand and passed straight in.
  PersonLines printer([&](const json& l) { lines.push_back(l); }, std::nullopt);
  customer::View v;
  v.phase = Phase::enter_code;
  v.notice = customer::Notice::invalid_code;
  printer.emit_view(v);
  // Other lines may follow, but the error has to come first.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], (json{{"type", "error"}, {"message", "redeeming the code: invalidCode"}}));
  EXPECT_TRUE(printer.done());
  EXPECT_EQ(printer.status(), 1);
  // A lost connection is an error too.
  PersonLines lost([&](const json& l) { lines.push_back(l); }, std::nullopt);
  // Starts from a blank view so that the refused code's notice does not carry over; the new
  // printer likewise has no status left from the first.
  v = customer::View{};
  // The printer sees the session running before it sees it end. The same ended phase gives status
  // 0 when the person ends the session, so the reason for the end decides the status.
  v.phase = Phase::session;
  lost.emit_view(v);
  v.phase = Phase::ended;
  v.ended_by = customer::EndedBy::connection_lost;
  lost.emit_view(v);
  EXPECT_EQ(lost.status(), 1);
}

TEST(ShareInput, LinesFromTheTest) {
  std::vector<json> errors;
  const Emit emit = [&](const json& l) { errors.push_back(l); };
  EXPECT_TRUE(std::holds_alternative<input::Quit>(read_input_line(R"({"type":"quit"})", emit)));
  EXPECT_TRUE(std::holds_alternative<input::Ignored>(read_input_line("not json", emit)));
  auto c = read_input_line(R"({"type":"command","name":"decide","args":{"participantId":"t"}})", emit);
  ASSERT_TRUE(std::holds_alternative<input::Command>(c));
  EXPECT_EQ(std::get<input::Command>(c).name, "decide");
  EXPECT_EQ(std::get<input::Command>(c).args["participantId"], "t");
  auto a = read_input_line(R"({"type":"fileAnswer","key":"k","save":true})", emit);
  ASSERT_TRUE(std::holds_alternative<input::File>(a));
  EXPECT_TRUE(std::holds_alternative<engine::file_command::Answer>(std::get<input::File>(a).command));
  EXPECT_TRUE(std::holds_alternative<input::Ignored>(
      read_input_line(R"({"type":"fileSend","to":"t","path":"/nonexistent/x"})", emit)));
  // One error for all five lines read: the text that is not JSON was ignored silently, while the
  // file that cannot be sent was ignored with a report.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "fileError");
}

TEST(ShareSignals, SignalsAreTakenOnlyFromTheSessionsParticipants) {
  engine::GrantedSession session;
  // Being in the list is what counts: t2 is accepted although its flag is false, and an empty id
  // matches nobody.
  session.participants = {{"t1", true}, {"t2", false}};
  EXPECT_TRUE(customer::from_session_participant(session, "t1"));
  EXPECT_TRUE(customer::from_session_participant(session, "t2"));
  EXPECT_FALSE(customer::from_session_participant(session, "stranger"));
  EXPECT_FALSE(customer::from_session_participant(session, ""));
}

// Waits of 1, 2, 4, then 8 s after a lost connection; the server's refusals to take the session
// back end it.
TEST(ShareReconnect, BacksOffAndKnowsTheClosesThatEndTheSession) {
  // The count starts at 0 and the wait doubles up to 8 s. The count of 40 checks that the limit
  // holds where plain doubling, 2 to the power of 40, would no longer fit in 32 bits.
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {9, 8}, {40, 8}};
  for (const auto& [attempts, wait] : cases) EXPECT_EQ(customer::reconnect_delay(attempts).count(), wait);
  for (std::uint16_t code : {4403, 4409, 4410}) EXPECT_TRUE(customer::close_ends_session(code));
  // A close without a code does not end the session, and neither does 4401, so the codes that do
  // are single values and not a range from 4400 up.
  for (std::optional<std::uint16_t> code : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{1000},
                                            std::optional<std::uint16_t>{1006}, std::optional<std::uint16_t>{4401}})
    EXPECT_FALSE(customer::close_ends_session(code));
}

}  // namespace
}  // namespace vq::share
