// The customer commands: their guards, the texts they clean, what they hand the driver, the
// recording and sound answers, and how the dispatcher runs them.
#include "vq-customer/customer_commands.hpp"

#include <gtest/gtest.h>

#include <set>

#include "customer_rig.hpp"
#include "vq-app/shell/command_table.hpp"
#include "vq-app/shell/customer_command_bodies.hpp"
#include "vq-customer/chat.hpp"
#include "vq-customer/feature_answers.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using app::shell::install_customer_commands;
using app::shell::kNoAppState;
using engine::FeatureEntry;
using engine::FeatureKind;
using Status = ses::ParticipantStatus;

// An app in a live session with two technicians, without a driver: commands queue for it.
struct CommandRig {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<media::ManualClock> clock = std::make_shared<media::ManualClock>();
  // Built from the sink and the clock, so it must be declared after both. The manual clock and the
  // fixed wall time keep the tests independent of real time.
  std::shared_ptr<AppState> app = std::make_shared<AppState>(sink, AppClocks{clock, [] { return kWallStart; }, nullptr});

  // Sets up a state in which chat is accepted: a live session, chat available and no guest. Tests
  // then change the one thing they are about.
  CommandRig() {
    app->with_state([](CustomerState& s) {
      s.set_phase(Phase::session);
      s.session_kind = kOrganizationCode;
      s.chat_available = true;
      s.clipboard_allowed = true;
      s.session.grants.emplace(engine::GrantBinding::none);
      s.set_participants({participant("t1", "Tess", Status::PARTICIPANT_STATUS_APPROVED),
                          participant("t2", "Ravi", Status::PARTICIPANT_STATUS_APPROVED)});
      // The two differ in the second flag, which stands for control: t1 may control and t2 only
      // views. The restrict cases depend on this difference.
      s.allowed["t1"] = Access{true, true};
      s.allowed["t2"] = Access{true, false};
    });
  }
  // Empties the queue, so a second call returns only what was queued since the first. Tests that
  // look at the commands more than once keep the result.
  std::vector<DriverCommand> commands() {
    std::vector<DriverCommand> out;
    while (auto c = app->commands()->try_pop()) out.push_back(std::move(*c));
    return out;
  }
  // Returns a copy taken inside with_state; later changes to the app don't show in it.
  CustomerState state() {
    return app->with_state([](CustomerState& s) { return s; });
  }
};

TEST(Commands, ChatTextIsCleanedAndLimited) {
  // A missing `sent` means the line is refused. White space goes at the ends only, while line
  // breaks and tabs inside the text stay. The limit lies at 2000 characters: 2000 pass and 2001
  // are refused whole, not cut. In the last row the control bytes vanish and 1000 characters are
  // sent.
  const struct {
    std::string typed;
    std::optional<std::string> sent;
  } cases[] = {
      {"  \r\n hello\x07 \t", "hello"},
      {"two\nlines\ttab", "two\nlines\ttab"},
      {"a\xC2\x85" "b\xC2\x9F" "c", "abc"},           // U+0085 and U+009F go
      {"\xEF\xBB\xBF \xE2\x80\x83 ", std::nullopt},   // only U+FEFF and white space
      {"", std::nullopt},
      {std::string(2000, 'x'), std::string(2000, 'x')},
      {std::string(2001, 'x'), std::nullopt},
      {std::string(1000, 'x') + std::string(1000, '\x01'), std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    // A fresh rig for each row, so that a pending line or queued command from one can't count for
    // the next.
    CommandRig rig;
    // The notice is set beforehand so that both outcomes show: an accepted line must remove it and
    // a refused one must leave it.
    rig.app->with_state([](CustomerState& s) { s.chat_notice = ChatNotice::too_fast; });
    EXPECT_EQ(send_chat(*rig.app, c.typed), c.sent.has_value());
    const auto s = rig.state();
    const auto commands = rig.commands();
    if (c.sent) {
      ASSERT_EQ(commands.size(), 1u);
      const auto& chat = std::get<command::SendChat>(commands[0]);
      EXPECT_EQ(chat.text, *c.sent);
      // The pending line and the queued command must carry the same client id, or the two could
      // not be matched later.
      EXPECT_EQ(s.pending_chat, (std::vector<PendingChatLine>{{chat.client_id, *c.sent}}));
      EXPECT_EQ(s.chat_notice, std::nullopt);  // an accepted line clears the notice
    } else {
      EXPECT_TRUE(commands.empty());
      EXPECT_TRUE(s.pending_chat.empty());
      EXPECT_EQ(s.chat_notice, ChatNotice::too_fast);  // a refused line changes nothing
    }
  }
}

TEST(Commands, ChatIsRefusedOutsideALiveChatSession) {
  // Each case breaks one condition in a rig that would otherwise accept "hello", so a failure
  // points at that condition alone.
  const std::vector<std::pair<const char*, std::function<void(CustomerState&)>>> cases = {
      {"reconnecting", [](CustomerState& s) { s.set_phase(Phase::reconnecting); }},
      {"closing", [](CustomerState& s) { s.set_closing(); }},
      {"guest session", [](CustomerState& s) { s.guest.emplace(); }},
      {"no chat on the server", [](CustomerState& s) { s.chat_available = false; }},
  };
  for (const auto& [what, setup] : cases) {
    SCOPED_TRACE(what);
    CommandRig rig;
    rig.app->with_state(setup);
    EXPECT_FALSE(send_chat(*rig.app, "hello"));
    EXPECT_TRUE(rig.commands().empty());
  }
}

TEST(Commands, ChatClientIdsAreRandomVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = make_chat_client_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[8], '-');
    // In a UUID's text, index 14 holds the version digit. Index 19 starts with the variant bits
    // 10, which leaves only 8, 9, a or b there.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 50 shows that no two ids were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Commands, ReportNotesAreCleanedAndCut) {
  // A long note is shortened, unlike a long chat line: cleaning leaves all 600 characters and
  // first_characters then keeps 500.
  EXPECT_EQ(first_characters(clean_typed_text(std::string(600, 'n'), false), 500), std::string(500, 'n'));
  EXPECT_EQ(clean_typed_text("     ", false), "");
  // The note keeps a byte-order mark at its ends; chat removes it.
  EXPECT_EQ(clean_typed_text("\xEF\xBB\xBFx", false), "\xEF\xBB\xBFx");
  EXPECT_EQ(clean_typed_text("\xEF\xBB\xBFx", true), "x");
  // Characters, not bytes, are counted and cut.
  EXPECT_EQ(count_characters("\xC3\xA9\xE2\x82\xAC"), 2u);
  // The first character takes two bytes and the second three, so two characters are five bytes; a
  // cut at two bytes would leave only the first.
  EXPECT_EQ(first_characters("\xC3\xA9\xE2\x82\xAC!", 2), "\xC3\xA9\xE2\x82\xAC");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(clean_typed_text("a\xFF", true), "a\xEF\xBF\xBD");
}

// Restricting needs a live session and a person who has control. Lifting, which passes no id,
// needs the live session only. A refused call must leave both the queue and restricted_to as they
// were.
TEST(Commands, RestrictOnlyToSomeoneWithControl) {
  struct Case {
    const char* what;
    std::function<void(CustomerState&)> setup;
    std::optional<ParticipantId> id;
    bool sent;
    // For a refused call this is the value the setup left, such as t1 when lifting fails during a
    // reconnect.
    std::optional<ParticipantId> restricted_after;
  };
  const auto none = [](CustomerState&) {};
  const Case cases[] = {
      {"to a controller", none, "t1", true, "t1"},
      {"to a viewer", none, "t2", false, std::nullopt},
      {"to a stranger", none, "x", false, std::nullopt},
      {"lifted", [](CustomerState& s) { s.restricted_to = "t1"; }, std::nullopt, true, std::nullopt},
      {"lifted while reconnecting", [](CustomerState& s) {
         s.restricted_to = "t1";
         s.set_phase(Phase::reconnecting);
       },
       std::nullopt, false, "t1"},
      {"while closing", [](CustomerState& s) { s.set_closing(); }, "t1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRig rig;
    rig.app->with_state(c.setup);
    restrict_control(*rig.app, c.id);
    const auto commands = rig.commands();
    // Stops the test on a wrong count, because the next check reads the first element.
    ASSERT_EQ(commands.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(std::get<command::Restrict>(commands[0]).participant, c.id);
    }
    EXPECT_EQ(rig.state().restricted_to, c.restricted_after);
  }
}

TEST(Commands, ClipboardSharingTurnsOnOnlyInALiveSession) {
  CommandRig rig;
  share_clipboard(*rig.app, false);
  EXPECT_FALSE(rig.app->current_view().clipboard_shared);
  share_clipboard(*rig.app, true);
  EXPECT_TRUE(rig.app->current_view().clipboard_shared);
  rig.app->with_state([](CustomerState& s) { s.set_phase(Phase::connecting); });
  // The choice is still on when the phase changes. It ends up off only because switching off works
  // in any phase tried here, while the attempt to switch on again outside the session is ignored.
  share_clipboard(*rig.app, false);
  share_clipboard(*rig.app, true);
  EXPECT_FALSE(rig.state().clipboard_choice);
  EXPECT_TRUE(rig.commands().empty());  // nothing is sent: the engine asks for the flag
}

TEST(Commands, PickingANumber) {
  CommandRig rig;
  pick_number(*rig.app, 42);  // no guest: nothing
  EXPECT_EQ(rig.state().ended_by, std::nullopt);
  rig.app->with_state([](CustomerState& s) {
    s.guest.emplace();
    s.guest->check.right = 42;
    s.guest->check.choices = {17, 42, 88};
    // The check is filled in by hand here, so the pending flag that the next line reads must be
    // brought up to date by hand as well.
    s.sync_guest_check();
  });
  EXPECT_TRUE(rig.state().guest_check_pending);
  pick_number(*rig.app, 42);
  EXPECT_TRUE(rig.state().guest->check.matched);
  EXPECT_FALSE(rig.state().guest_check_pending);
  // 17 is a wrong number, yet the session goes on because the match is already settled.
  pick_number(*rig.app, 17);  // after a right pick: nothing
  EXPECT_EQ(rig.state().phase, Phase::session);
  EXPECT_TRUE(rig.commands().empty());
}

TEST(Commands, EndingIsOnceAndTellsTheDriver) {
  CommandRig rig;
  EXPECT_FALSE(report_and_end(*rig.app, "ASKED_FOR_PAYMENT", "", false));  // the exact text only
  EXPECT_EQ(rig.state().phase, Phase::session);
  end_session_now(*rig.app);
  // A second ending is still answered with true and queues another End, but the first one decides
  // the outcome: ended_by stays `you` and the report is dropped.
  EXPECT_TRUE(report_and_end(*rig.app, "other", "too late", true));
  const auto s = rig.state();
  EXPECT_EQ(s.phase, Phase::ended);
  EXPECT_EQ(s.ended_by, EndedBy::you);
  EXPECT_TRUE(s.closing);
  EXPECT_EQ(rig.app->stop().report(), std::nullopt);  // the later report was discarded
  EXPECT_EQ(rig.commands().size(), 2u);               // End, twice
}

// Recording and sound answers.
struct FeatureRig : CommandRig {
  // Gives both people a grant record, because an allowed answer is checked against it. t1's
  // permits recording and sound, so the same answer can succeed for one person and fail for the
  // other.
  FeatureRig() {
    app->with_state([](CustomerState& s) {
      s.session.grants->grants["t1"] = engine::GrantRecord{1'000'000, 0x1f, true, true};
      s.session.grants->grants["t2"] = engine::GrantRecord{1'000'000, 0x01, true, false};  // no recording, no sound
      (void)engine::record_consent(*s.session.grants, "t1", true);
      (void)engine::record_consent(*s.session.grants, "t2", false);
    });
  }
  // Puts a question in place as if it had arrived. Both parts are needed: the person's entry says
  // asking, and the pending list keeps the order in which people asked.
  void ask(FeatureKind kind, const ParticipantId& id) {
    app->with_state([&](CustomerState& s) {
      auto& f = s.session.feature(kind);
      f.participants[id] = FeatureEntry::asking;
      f.pending.push_back(id);
    });
  }
  // The list builds up during a test and reading it doesn't empty it, unlike commands(); a test
  // that wants only later changes clears it first.
  std::vector<engine::FeatureChange> changes() { return state().session.feature_changes; }
};

TEST(FeatureAnswers, AllowRefuseAndAllowWithoutAGrant) {
  FeatureRig rig;
  rig.ask(FeatureKind::recording, "t1");
  rig.ask(FeatureKind::sound, "t2");
  rig.ask(FeatureKind::sound, "t1");
  answer_feature_request(*rig.app, FeatureKind::recording, "t1", true);
  auto v = rig.app->current_view();
  EXPECT_EQ(v.recording.granted, std::vector<std::string>{"Tess"});
  EXPECT_EQ(v.recording.asking, std::nullopt);
  // t2's grant does not allow sound: the question goes, nothing is recorded.
  answer_feature_request(*rig.app, FeatureKind::sound, "t2", true);
  v = rig.app->current_view();
  // With t2's question gone, t1's, asked later, is the one shown.
  EXPECT_EQ(v.sound.asking, (NamedId{"t1", "Tess"}));
  EXPECT_TRUE(v.sound.asking_with);  // Tess already records
  answer_feature_request(*rig.app, FeatureKind::sound, "t1", false);
  // Answers for someone not asking change nothing.
  answer_feature_request(*rig.app, FeatureKind::recording, "t1", false);
  answer_feature_request(*rig.app, FeatureKind::sound, "nobody", true);
  // Five answers leave two changes. Allowing t2 without a grant adds none, and neither do the two
  // answers for people who aren't asking.
  EXPECT_EQ(rig.changes(), (std::vector<engine::FeatureChange>{
                               {FeatureKind::recording, "t1", true, engine::kFeatureReasonTechnician},
                               {FeatureKind::sound, "t1", false, engine::kFeatureReasonCustomerDeclined}}));
  v = rig.app->current_view();
  EXPECT_EQ(v.sound.asking, std::nullopt);
  EXPECT_TRUE(v.sound.granted.empty());
}

TEST(FeatureAnswers, StopForEveryone) {
  FeatureRig rig;
  rig.ask(FeatureKind::recording, "t2");
  rig.ask(FeatureKind::recording, "t1");
  answer_feature_request(*rig.app, FeatureKind::recording, "t1", true);
  // Removes the change made by allowing t1, so the list below holds only what stopping adds.
  rig.app->with_state([](CustomerState& s) { s.session.feature_changes.clear(); });
  stop_feature_for_all(*rig.app, FeatureKind::recording);
  // The reason depends on where each person stood: t1 was recording and is stopped, t2 was still
  // asking and is declined. t1 comes first although t2 asked first, so the order isn't that of the
  // questions.
  EXPECT_EQ(rig.changes(), (std::vector<engine::FeatureChange>{
                               {FeatureKind::recording, "t1", false, engine::kFeatureReasonCustomerStopped},
                               {FeatureKind::recording, "t2", false, engine::kFeatureReasonCustomerDeclined}}));
  const auto s = rig.state();
  EXPECT_TRUE(s.session.recording.participants.empty());
  EXPECT_TRUE(s.session.recording.pending.empty());
  // With nothing asked or on, stopping sends nothing.
  rig.app->with_state([](CustomerState& st) { st.session.feature_changes.clear(); });
  stop_feature_for_all(*rig.app, FeatureKind::sound);
  EXPECT_TRUE(rig.changes().empty());
}

// The commands as pages call them through the dispatcher.
struct DispatchRig : CommandRig {
  app::shell::CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
  bool have_state = true;
  DispatchRig() {
    // The state is looked up on each call, so a test can clear have_state after the commands are
    // installed and see how they answer without an app.
    install_customer_commands(dispatcher, [this] { return have_state ? app : nullptr; });
  }
  // {ok, value}
  std::pair<bool, nlohmann::json> call(const std::string& command, const std::string& args,
                                       const std::string& window = "main") {
    // Stays in place if the resolver is never called, so a missing answer is recognisable when the
    // whole pair is compared.
    std::pair<bool, nlohmann::json> out{false, "unanswered"};
    app::shell::Resolver resolver([&](bool ok, nlohmann::json value) { out = {ok, std::move(value)}; });
    // True only says that the command was taken; a refusal or an argument error still comes
    // through the resolver.
    EXPECT_TRUE(dispatcher.dispatch_command(app::shell::Invoke{command, args, window, resolver}));
    return out;
  }
};

TEST(Dispatch, CustomerCommandsAnswerNullAndCheckTheirArguments) {
  DispatchRig rig;
  // All of these run on one rig in turn and none ends the session. Commands with nothing to do,
  // such as pick_number without a guest, answer null as well.
  const std::pair<const char*, const char*> calls[] = {
      {"submit_code", R"({"code":"x"})"},        {"share_screen", "{}"},
      {"share_answer", R"({"someoneAsked":false})"}, {"pick_number", R"({"number":42})"},
      {"decide", R"({"participantId":"t1","allow":true,"control":false})"},
      {"guest_answer", R"({"allow":true})"},      {"restrict", R"({"participantId":null})"},
      {"share_clipboard", R"({"on":false})"},     {"recording_answer", R"({"by":"t1","allow":false})"},
      {"sound_answer", R"({"by":"t1","allow":false})"}, {"stop_recording", "{}"},
      {"stop_sound", "{}"},                       {"send_chat", R"({"text":"hi"})"},
  };
  for (const auto& [command, args] : calls) {
    const auto answer = rig.call(command, args);
    EXPECT_EQ(answer, (std::pair<bool, nlohmann::json>{true, nullptr})) << command;
  }
  // The rows cover a missing key, a negative number, wrong types and arguments that aren't an
  // object. For restrict, an explicit null was accepted above because it lifts the restriction,
  // but leaving the key out is an error.
  const std::pair<const char*, const char*> bad[] = {
      {"submit_code", "{}"},
      {"pick_number", R"({"number":-1})"},
      {"decide", R"({"participantId":"t1","allow":"yes","control":false})"},
      {"restrict", "{}"},
      {"share_clipboard", R"({"on":null})"},
      {"report_and_end", R"({"reason":"other","note":"","share":1})"},
      {"send_chat", "[1]"},
  };
  for (const auto& [command, args] : bad) {
    const auto answer = rig.call(command, args);
    EXPECT_FALSE(answer.first) << command;
    EXPECT_TRUE(answer.second.is_string()) << command;  // the argument error's text
  }
  // A code text longer than any code with its separators is refused with the reason; one just
  // inside the limit still goes to the driver.
  const std::string padded = std::string(54, ' ') + "1234567890";
  EXPECT_EQ(rig.call("submit_code", nlohmann::json{{"code", padded}}.dump()), (std::pair<bool, nlohmann::json>{true, nullptr}));
  EXPECT_EQ(rig.call("submit_code", nlohmann::json{{"code", " " + padded}}.dump()),
            (std::pair<bool, nlohmann::json>{false, "command \"submit_code\": argument \"code\" is longer than 64 bytes"}));
  EXPECT_EQ(rig.call("submit_code", nlohmann::json{{"code", std::string(1 << 20, '1')}}.dump()).first, false);
  // Refusals are null.
  EXPECT_EQ(rig.call("send_chat", R"({"text":"   "})"), (std::pair<bool, nlohmann::json>{false, nullptr}));
  EXPECT_EQ(rig.call("report_and_end", R"({"reason":"scam","note":"","share":false})"),
            (std::pair<bool, nlohmann::json>{false, nullptr}));
  // The refused report must not have ended the session on its way.
  EXPECT_EQ(rig.state().phase, Phase::session);
  // The indicator ends the session the same way.
  EXPECT_EQ(rig.call("end_session", "", "indicator"), (std::pair<bool, nlohmann::json>{true, nullptr}));
  EXPECT_EQ(rig.state().ended_by, EndedBy::you);
}

TEST(Dispatch, GetViewAnswersTheCurrentStateWithoutPublishing) {
  DispatchRig rig;
  const auto answer = rig.call("get_view", "");
  ASSERT_TRUE(answer.first);
  EXPECT_EQ(answer.second["phase"], "session");
  EXPECT_EQ(answer.second["participants"].size(), 2u);
  // The sink records each published view, so an empty list shows that reading the view sent
  // nothing to the windows.
  EXPECT_TRUE(rig.sink->views.empty());
  rig.have_state = false;
  EXPECT_EQ(rig.call("get_view", "").first, false);
  // The arguments are valid, so the error can only come from the missing state.
  EXPECT_EQ(rig.call("decide", R"({"participantId":"t1","allow":true,"control":false})").second,
            std::string(kNoAppState));
}

TEST(Dispatch, CommandsOfOtherWorkStayNotAvailable) {
  DispatchRig rig;
  // The dispatcher knows these names, since call() expects each to be taken, but
  // install_customer_commands gives them no body, so they answer with the fixed error text.
  for (const char* command : {"file_answer", "file_send", "file_cancel", "file_open_folder", "fold_indicator"}) {
    EXPECT_EQ(rig.call(command, "{}"),
              (std::pair<bool, nlohmann::json>{false, std::string(app::shell::kNotAvailableError)}))
        << command;
  }
}

}  // namespace
}  // namespace vq::customer
