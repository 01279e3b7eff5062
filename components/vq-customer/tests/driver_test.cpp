// The customer driver and its session runner on a virtual clock: every phase from code entry
// to each way a session ends, redemption and guest sessions, reconnection and the teardown.
#include "vq-customer/driver.hpp"

#include <gtest/gtest.h>

#include "customer_rig.hpp"
#include "vq-customer/session_runner.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using signal::SignalError;
using Status = ses::ParticipantStatus;

TEST(SupportCode, ParsesTenDigitsInGroups) {
  const struct {
    std::string text;
    std::optional<std::string> code;
  } cases[] = {
      {"0123456789", "0123456789"},
      {"012 345 6789", "0123456789"},
      {"012-345_6789", "0123456789"},
      {"012\xC2\xA0" "345 6789", "0123456789"},
      {"\t\n 0123456789 \r\n", "0123456789"},
      {"\xE3\x80\x80" "0123456789\xE2\x80\x83", "0123456789"},  // ideographic and em spaces around
      {"012\t3456789", std::nullopt},
      {"01234567890", std::nullopt},
      {"012345678", std::nullopt},
      {"01234a6789", std::nullopt},
      {"01234.6789", std::nullopt},
      {"", std::nullopt},
      {"\xD9\xA1" "123456789", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_support_code(c.text), c.code) << c.text;
}

TEST(Driver, GetHelpTwiceStartsOneDriverAndOneHotkey) {
  Rig rig;
  int hotkeys = 0;
  rig.app->start_kill_hotkey = [&] {
    ++hotkeys;
    return std::optional<std::string>("Ctrl+Alt+Shift+X");
  };
  int spawned = 0;
  rig.app->spawn_driver = [&](std::function<void()>) { ++spawned; };
  EXPECT_TRUE(start_ready_help(rig.app, std::nullopt));
  EXPECT_TRUE(start_ready_help(rig.app, std::nullopt));
  EXPECT_EQ(hotkeys, 1);
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(rig.view().hotkey, "Ctrl+Alt+Shift+X");
  EXPECT_FALSE(rig.app->driver_finished());
}

TEST(Driver, WithoutAConfigurationTheNoticeShowsAndCommandsAreDropped) {
  Rig rig(false);
  show_start(*rig.app);
  rig.run();
  EXPECT_EQ(rig.driver_body, nullptr);
  EXPECT_EQ(rig.view().phase, Phase::enter_code);
  EXPECT_EQ(rig.view().notice, Notice::not_configured);
  EXPECT_TRUE(rig.app->driver_finished());
  EXPECT_FALSE(rig.app->send_driver_command(command::SubmitCode{"0123456789"}));
}

TEST(Driver, AKeyThatIsNoCurvePointIsNotConfigured) {
  Rig rig;
  auto config = *rig.app->configuration();
  config.grant_keys[0].public_key.fill(0);
  rig.app->set_configuration(config);
  rig.run();
  EXPECT_EQ(rig.view().phase, Phase::enter_code);
  EXPECT_EQ(rig.view().notice, Notice::not_configured);
  EXPECT_TRUE(rig.app->driver_finished());
}

// The app started with a code in its file name: connecting first, then the session.
TEST(Driver, RedeemsTheCodeOfTheFileNameAndRunsTheSession) {
  Rig rig;
  rig.api->redeemed.branding = signal::Branding{"Acme", "acme.example", std::nullopt, std::nullopt, std::nullopt};
  rig.connector->snapshot = snapshot_of({participant("t1", "Tess")});
  rig.then([&] {
    const auto v = rig.view();
    EXPECT_EQ(v.phase, Phase::session);
    EXPECT_EQ(v.organization->name, "Acme Support");
    EXPECT_EQ(v.organization->verification, Verification::domain);
    ASSERT_TRUE(v.organization->branding);  // kept from the redemption through the snapshot
    EXPECT_EQ(v.organization->branding->domain, "acme.example");
    EXPECT_EQ(v.requested_by, "Tess");
    ASSERT_EQ(v.requests.size(), 1u);
    EXPECT_EQ(v.requests[0].name, "Tess");
    EXPECT_TRUE(v.chat.available);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  EXPECT_EQ(rig.api->codes, std::vector<std::string>{"0123456789"});
  EXPECT_EQ(rig.phases(), (std::vector<Phase>{Phase::connecting, Phase::session, Phase::ended}));
  ASSERT_EQ(rig.connector->requests.size(), 1u);
  EXPECT_EQ(rig.connector->requests[0].session_id, "s1");
  EXPECT_EQ(rig.connector->requests[0].token, "tok");
  EXPECT_EQ(rig.connector->requests[0].last_received_seq, 0u);
  EXPECT_EQ(rig.view().ended_by, EndedBy::you);
  EXPECT_EQ(rig.link().sent_of<ses::EndSession>().size(), 1u);
  EXPECT_TRUE(rig.link().closed);
  EXPECT_TRUE(rig.app->driver_finished());
  // The engine: started for a redeemed session with received files, torn down once.
  ASSERT_EQ(rig.engines->starts.size(), 1u);
  EXPECT_FALSE(rig.engines->starts[0].guest);
  EXPECT_FALSE(rig.engines->starts[0].final_flag);
  EXPECT_EQ(rig.engine().shutdowns, 1);
  EXPECT_EQ(rig.app->current_host(), nullptr);
}

TEST(Driver, RedemptionFailuresShowTheirNoticeAndTheNextCodeIsTried) {
  const struct {
    std::optional<SignalError> error;
    bool throws;
    Notice notice;
  } cases[] = {
      {SignalError::invalid_code(), false, Notice::invalid_code},
      {SignalError::rate_limited(), false, Notice::rate_limited},
      {SignalError::insecure_url(), false, Notice::not_configured},
      {SignalError::unauthenticated(), false, Notice::refused},
      {SignalError::forbidden(), false, Notice::refused},
      {SignalError::unsupported_version(), false, Notice::update_needed},
      {SignalError::protocol("x"), false, Notice::cannot_reach},
      {SignalError::transport("x"), false, Notice::cannot_reach},
      {SignalError::unavailable(), false, Notice::refused},
      {std::nullopt, true, Notice::cannot_reach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.notice));
    Rig rig;
    rig.api->redeem_error = c.error;
    rig.api->throws = c.throws;
    rig.then([&] {
      EXPECT_EQ(rig.view().phase, Phase::enter_code);
      EXPECT_EQ(rig.view().notice, c.notice);
      // A text that is no code is refused before anything is asked.
      submit_code(*rig.app, "12345");
    });
    rig.then([&] {
      EXPECT_EQ(rig.view().notice, Notice::invalid_code);
      EXPECT_EQ(rig.api->codes.size(), 1u);
      rig.api->redeem_error.reset();
      rig.api->throws = false;
      submit_code(*rig.app, "111 222 3333");
    });
    rig.then([&] {
      EXPECT_EQ(rig.view().phase, Phase::session);
      end_session_now(*rig.app);
    });
    rig.run("0123456789");
    EXPECT_EQ(rig.api->codes, (std::vector<std::string>{"0123456789", "1112223333"}));
    EXPECT_EQ(rig.view().phase, Phase::ended);
  }
}

TEST(Driver, GuestSessionRequestFailuresShowTheShareNotices) {
  const struct {
    std::optional<SignalError> error;
    bool throws;
    Notice notice;
  } cases[] = {
      {SignalError::invalid_code(), false, Notice::share_refused},
      {SignalError::rate_limited(), false, Notice::rate_limited},
      {SignalError::insecure_url(), false, Notice::share_not_configured},
      {SignalError::unauthenticated(), false, Notice::share_refused},
      {SignalError::forbidden(), false, Notice::share_refused},
      {SignalError::unsupported_version(), false, Notice::share_update_needed},
      {SignalError::protocol("x"), false, Notice::cannot_reach},
      {SignalError::transport("x"), false, Notice::cannot_reach},
      {SignalError::unavailable(), false, Notice::unavailable},
      {std::nullopt, true, Notice::cannot_reach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.notice));
    Rig rig;
    rig.api->guest_error = c.error;
    rig.api->throws = c.throws;
    rig.then([&] { share_screen(*rig.app); });
    rig.then([&] {
      EXPECT_EQ(rig.view().phase, Phase::share_question);
      share_answer(*rig.app, false);
    });
    rig.then([&] {
      EXPECT_EQ(rig.view().phase, Phase::enter_code);
      EXPECT_EQ(rig.view().notice, c.notice);
      end_session_now(*rig.app);
    });
    rig.run();
    EXPECT_EQ(rig.api->guest_requests, 1);
    EXPECT_TRUE(rig.app->driver_finished());
  }
}

// A first connection refused for a reason other than the network: back to code entry with the
// notice, no retries, and nothing of the guest session left on the screen.
TEST(Driver, AFirstConnectionRefusedGoesBackToCodeEntry) {
  for (bool guest : {false, true}) {
    SCOPED_TRACE(guest);
    Rig rig;
    rig.connector->script = {SignalError::unsupported_version()};
    if (guest) {
      rig.then([&] { share_screen(*rig.app); });
      rig.then([&] { share_answer(*rig.app, false); });
    }
    rig.then([&] {
      const auto v = rig.view();
      EXPECT_EQ(v.phase, Phase::enter_code);
      EXPECT_EQ(v.notice, guest ? Notice::share_update_needed : Notice::update_needed);
      EXPECT_EQ(v.guest, std::nullopt);
      EXPECT_EQ(rig.connector->requests.size(), 1u);
      EXPECT_EQ(rig.engine().shutdowns, 1);
      end_session_now(*rig.app);
    });
    rig.run(guest ? std::nullopt : std::optional<std::string>("0123456789"));
    EXPECT_EQ(rig.waits->steps_left(), 0u);
  }
}

// The network never answers: retries at 1, 2, 4, 8, 8, ... s, and after 120 s code entry with
// "cannotReach".
TEST(Driver, AFirstConnectionThatNeverSucceedsGivesUpAfterTwoMinutes) {
  Rig rig;
  rig.connector->fail_all = SignalError::transport("no route");
  std::vector<std::uint64_t> attempts_at;
  rig.then([&] {});
  rig.at_ms(200'000, [&] {
    EXPECT_EQ(rig.view().phase, Phase::enter_code);
    EXPECT_EQ(rig.view().notice, Notice::cannot_reach);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  // 0, 1, 3, 7, 15, 23, ... then the last attempt before 120 s.
  ASSERT_GE(rig.connector->requests.size(), 5u);
  EXPECT_EQ(rig.connector->requests.size(), 19u);
}

TEST(Driver, ShareQuestionSomeoneAskedStopsSharingUntilTheEnd) {
  Rig rig;
  rig.then([&] { share_screen(*rig.app); });
  rig.then([&] { share_answer(*rig.app, true); });
  rig.then([&] {
    EXPECT_EQ(rig.view().phase, Phase::share_stopped);
    share_screen(*rig.app);
    share_answer(*rig.app, false);
    submit_code(*rig.app, "0123456789");
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().phase, Phase::share_stopped);
    EXPECT_EQ(rig.api->guest_requests, 0);
    EXPECT_TRUE(rig.api->codes.empty());
    end_session_now(*rig.app);
  });
  rig.run();
  EXPECT_TRUE(rig.app->driver_finished());
  EXPECT_EQ(rig.waits->steps_left(), 0u);
}

TEST(Driver, ChatWhileWaitingIsNotSentAndEndFinishesTheDriver) {
  Rig rig;
  rig.then([&] {
    rig.app->with_state([](CustomerState& s) { s.pending_chat.push_back({"c1", "hello"}); });
    rig.app->send_driver_command(command::SendChat{"c1", "hello"});
  });
  rig.then([&] {
    EXPECT_TRUE(rig.view().chat.lines.empty());
    EXPECT_EQ(rig.view().chat.notice, ChatNotice::not_sent);
    end_session_now(*rig.app);
  });
  rig.run();
  EXPECT_EQ(rig.phases(), (std::vector<Phase>{Phase::connecting, Phase::enter_code, Phase::ended}));
  EXPECT_TRUE(rig.app->driver_finished());
  EXPECT_FALSE(rig.app->send_driver_command(command::ShareScreen{}));
}

// Every way a session ends, with what the person sees.
TEST(Driver, EveryWayASessionEnds) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> end;
    EndedBy ended_by;
    bool end_session_sent;
    std::uint32_t minor = 36;
  };
  const auto server_ends = [](std::int32_t reason) {
    return [reason](Rig& rig) {
      rig.link().push(signal::event::SessionEnded{::vq::proto::OpenEnum<ses::EndReason>(reason)});
    };
  };
  const Case cases[] = {
      {"the person ends", [](Rig& r) { end_session_now(*r.app); }, EndedBy::you, true},
      {"technician ended", server_ends(1), EndedBy::technician, false},
      {"customer ended elsewhere", server_ends(2), EndedBy::you, false},
      {"code expired", server_ends(3), EndedBy::code_expired, false},
      {"connection lost (server)", server_ends(4), EndedBy::connection_lost, false},
      {"revoked", server_ends(5), EndedBy::revoked, false},
      {"organization suspended", server_ends(6), EndedBy::organization_suspended, false},
      {"expired", server_ends(7), EndedBy::expired, false},
      {"device denied", server_ends(8), EndedBy::unknown, false},
      {"technician left", server_ends(11), EndedBy::technician, false},
      {"device restarting", server_ends(12), EndedBy::unknown, false},
      {"a reason from the future", server_ends(99), EndedBy::unknown, false},
      {"closed 4409", [](Rig& r) { r.link().drop(4409); }, EndedBy::unknown, false},
      {"closed 4403", [](Rig& r) { r.link().drop(4403); }, EndedBy::unknown, false},
      {"closed 4410", [](Rig& r) { r.link().drop(4410); }, EndedBy::unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.then([&] { c.end(rig); });
    rig.run("0123456789");
    EXPECT_EQ(rig.view().phase, Phase::ended);
    EXPECT_EQ(rig.view().ended_by, c.ended_by);
    EXPECT_EQ(rig.link().sent_of<ses::EndSession>().size(), c.end_session_sent ? 1u : 0u);
    EXPECT_EQ(rig.connector->requests.size(), 1u);  // no retries
    EXPECT_TRUE(rig.app->driver_finished());
    EXPECT_FALSE(rig.waits->ran_out());
  }
}

TEST(Driver, AReportGoesOutOnceAndFallsBackToEndSessionOnOldServers) {
  for (std::uint32_t minor : {36u, 6u, 5u}) {
    SCOPED_TRACE(minor);
    Rig rig;
    rig.connector->script = {minor};
    rig.then([&] {
      EXPECT_FALSE(report_and_end(*rig.app, "scam", "", false));
      EXPECT_TRUE(report_and_end(*rig.app, "asked_for_payment", std::string(600, 'x'), true));
      // A second stop changes nothing and sends nothing.
      EXPECT_TRUE(report_and_end(*rig.app, "other", "again", false));
      end_session_now(*rig.app);
    });
    rig.run("0123456789");
    EXPECT_EQ(rig.view().ended_by, EndedBy::reported);
    const auto reports = rig.link().sent_of<ses::ReportAndEnd>();
    if (minor >= 6) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].reason, ses::AbuseReason::ABUSE_REASON_ASKED_FOR_PAYMENT);
      EXPECT_EQ(reports[0].note, std::string(500, 'x'));
      EXPECT_TRUE(reports[0].share_reason);
      EXPECT_TRUE(rig.link().sent_of<ses::EndSession>().empty());
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(rig.link().sent_of<ses::EndSession>().size(), 1u);
    }
  }
}

// The network drops for a while: reconnecting, retries after 1, 2, 4 s, then the session again
// with the token and sequence of the old connection, the decisions made meanwhile and the
// restriction sent, and the peers renegotiated.
TEST(Driver, ReconnectsAfterALossAndCatchesUp) {
  Rig rig;
  rig.connector->snapshot = snapshot_of({participant("t1", "Tess")});
  rig.then([&] {
    decide(*rig.app, "t1", true, true);
    rig.grant("t1");
  });
  rig.then([&] { restrict_control(*rig.app, std::string("t1")); });
  rig.at_ms(2'000, [&] {
    rig.connector->script = {SignalError::transport("down"), SignalError::transport("down")};
    rig.link().drop();
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().phase, Phase::reconnecting);
    // Decisions wait for the connection; chat cannot be carried now.
    decide(*rig.app, "t1", true, true);
    rig.app->with_state([](CustomerState& s) { s.pending_chat.push_back({"c9", "x"}); });
    rig.app->send_driver_command(command::SendChat{"c9", "x"});
  });
  rig.at_ms(20'000, [&] {
    EXPECT_EQ(rig.view().phase, Phase::session);
    EXPECT_EQ(rig.view().chat.notice, ChatNotice::not_sent);
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  ASSERT_EQ(rig.connector->requests.size(), 4u);
  const auto& again = rig.connector->requests[3];
  EXPECT_EQ(again.token, "token-1");   // the token the first connection held last
  EXPECT_EQ(again.last_received_seq, 10u);
  EXPECT_EQ(rig.engine().restarts, 1);
  auto& link = *rig.connector->links.back();
  const auto decisions = link.sent_of<ses::ConsentDecision>();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0], (ses::ConsentDecision{"t1", true, true, true}));
  const auto restricts = link.sent_of<ses::RestrictControl>();
  ASSERT_FALSE(restricts.empty());
  EXPECT_EQ(restricts[0].participant_id, "t1");
  // The decision went out before anything the new connection's loop sent.
  EXPECT_TRUE(std::holds_alternative<ses::ConsentDecision>(link.sent[0]));
  EXPECT_EQ(rig.phases(), (std::vector<Phase>{Phase::connecting, Phase::session, Phase::reconnecting,
                                              Phase::session, Phase::ended}));
}

TEST(Driver, TheNetworkStaysDownTheSessionEndsAfterTwoMinutes) {
  Rig rig;
  rig.at_ms(1'000, [&] {
    rig.connector->fail_all = SignalError::transport("down");
    rig.link().drop(1006);
  });
  rig.at_ms(1'000'000'000, [] {});  // never reached: the session ends by itself
  rig.run("0123456789");
  EXPECT_TRUE(rig.app->driver_finished());
  EXPECT_EQ(rig.waits->steps_left(), 1u);
  EXPECT_EQ(rig.view().phase, Phase::ended);
  EXPECT_EQ(rig.view().ended_by, EndedBy::connection_lost);
  // Lost at 1 s; attempts at 2, 4, 8, 16, 24, ... s; the one failing 120 s after the loss ends it.
  EXPECT_EQ(rig.now_ms(), 128'000u);
}

// The person ends while disconnected: the wait is cut short, the runner connects at once and
// the end goes out right after authentication.
TEST(Driver, EndingWhileDisconnectedConnectsAtOnceToSayIt) {
  Rig rig;
  rig.at_ms(1'000, [&] { rig.link().drop(); });
  rig.at_ms(1'500, [&] { report_and_end(*rig.app, "unexpected", "", false); });
  rig.run("0123456789");
  ASSERT_EQ(rig.connector->requests.size(), 2u);
  auto& last = *rig.connector->links.back();
  ASSERT_EQ(last.sent_of<ses::ReportAndEnd>().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ses::ReportAndEnd>(last.sent[0]));
  EXPECT_EQ(rig.view().ended_by, EndedBy::reported);
  // The last attempt came at once after the end, not after the 2 s wait.
  EXPECT_LT(rig.now_ms(), 2'100u);
}

// A stop made before the first connection came up is sent as soon as it authenticates.
TEST(Driver, AStopBeforeTheConnectionIsNotLost) {
  Rig rig;
  rig.connector->script = {SignalError::transport("down")};
  rig.at_ms(100, [&] { end_session_now(*rig.app); });
  rig.run("0123456789");
  ASSERT_EQ(rig.connector->requests.size(), 2u);
  EXPECT_EQ(rig.link().sent_of<ses::EndSession>().size(), 1u);
  EXPECT_EQ(rig.view().ended_by, EndedBy::you);
}

// The runner's stop callback and a stop racing with its registration: exactly one end is sent.
TEST(Driver, TheStopCallbackFiresExactlyOnce) {
  Rig rig;
  int sent = 0;
  end_session_now(*rig.app);
  EXPECT_TRUE(rig.app->stop().register_callback([&](const auto&) { ++sent; }));
  EXPECT_EQ(sent, 1);
  Rig other;
  EXPECT_FALSE(other.app->stop().register_callback([&](const auto&) { ++sent; }));
  end_session_now(*other.app);
  end_session_now(*other.app);
  EXPECT_EQ(sent, 2);
}

// An engine that cannot start (here: a desktop it has no devices for) leaves signalling only,
// and nothing pretends that the screen is shared: the person's View says why and shows no
// indicator; each technician who may see the screen is told why instead of getting an offer,
// once while they stay, and again after they were away.
TEST(Driver, AnEngineThatCannotStartSaysWhyToBothSides) {
  Rig rig;
  const engine::ShareFailure failure{engine::ShareProblem::unsupported_desktop, "weston", ""};
  rig.engines->fail = failure;
  rig.connector->snapshot = snapshot_of({participant("t1", "Tess")});
  auto told = [&] {
    std::vector<ses::ShareUnavailable> out;
    for (const auto& s : rig.link().sent_of<ses::Signal>()) {
      if (const auto* m = s.share_unavailable()) {
        EXPECT_EQ(s.to_participant_id, "t1");
        out.push_back(*m);
      }
    }
    return out;
  };
  rig.then([&] {
    EXPECT_EQ(rig.view().share_failure, failure);  // known before anyone asks
    ses::Signal s;
    s.from_participant_id = "t1";
    s.set_sdp_answer("v=0");
    rig.link().push(signal::event::Signal{s});
    rig.link().push(signal::event::IceServers{});
    decide(*rig.app, "t1", true, false);
  });
  rig.then([&] {
    EXPECT_TRUE(told().empty());  // allowed by the person, not yet by the organization
    rig.grant("t1");
  });
  rig.then([&] {
    const auto v = rig.view();
    ASSERT_EQ(v.participants.size(), 1u);
    EXPECT_TRUE(v.participants[0].allowed.view);
    EXPECT_FALSE(v.indicator);
    EXPECT_EQ(v.share_failure, failure);
    const auto said = told();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].problem == ses::ShareProblem::SHARE_PROBLEM_UNSUPPORTED_DESKTOP);
    EXPECT_EQ(said[0].desktop, "weston");
    rig.grant("t1");
  });
  rig.at_ms(3'000, [&] {
    EXPECT_EQ(told().size(), 1u);  // a new grant and the ticks tell nobody again
    rig.snapshot({participant("t1", "Tess", ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED, false)});
  });
  rig.then([&] { rig.snapshot({participant("t1", "Tess", ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED)}); });
  rig.then([&] {
    EXPECT_EQ(told().size(), 2u);  // back after being away
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  EXPECT_EQ(rig.link().sent_of<ses::ConsentDecision>().size(), 1u);
  EXPECT_EQ(rig.view().phase, Phase::ended);
  EXPECT_EQ(rig.view().share_failure, std::nullopt);  // an ended session claims nothing either way
}

// A capture that stops during the session: the person's View says so beside the people, who
// stay connected (the indicator stays), and each technician who may see the screen is told
// why, once, until the picture is back.
TEST(Driver, ACaptureThatStopsDuringTheSessionIsSaidToBothSidesUntilThePictureIsBack) {
  Rig rig;
  const engine::ShareFailure failure{engine::ShareProblem::capture_refused, "GNOME",
                                     "screen cast picture failed (0x00000000)"};
  rig.connector->snapshot = snapshot_of({participant("t1", "Tess")});
  auto told = [&] {
    std::size_t n = 0;
    for (const auto& s : rig.link().sent_of<ses::Signal>()) {
      if (const auto* m = s.share_unavailable()) {
        EXPECT_EQ(s.to_participant_id, "t1");
        EXPECT_EQ(*m, engine::share_unavailable_message(failure));
        ++n;
      }
    }
    return n;
  };
  rig.then([&] { decide(*rig.app, "t1", true, false); });
  rig.then([&] { rig.grant("t1"); });
  rig.then([&] {
    ASSERT_EQ(rig.engines->starts.size(), 1u);
    ASSERT_TRUE(rig.engines->starts[0].capture_failure);
    rig.engines->starts[0].capture_failure(failure);
    EXPECT_EQ(rig.view().capture_stopped, failure);
    EXPECT_EQ(rig.view().share_failure, std::nullopt) << "the engine runs";
  });
  rig.at_ms(3'000, [&] {
    EXPECT_EQ(told(), 1u);
    EXPECT_TRUE(rig.view().indicator) << "they may still see and use the computer";
    rig.engines->starts[0].capture_failure(std::nullopt);
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().capture_stopped, std::nullopt) << "the picture is back";
    end_session_now(*rig.app);
  });
  rig.run("0123456789");
  EXPECT_EQ(told(), 1u);
}

// A guest session: the share code shown until the guest's check arrives, the three numbers,
// then the guest let in to view; no files, previews or sound for a guest.
TEST(Driver, GuestShareRoad) {
  Rig rig;
  auto guest = [](Status status = Status::PARTICIPANT_STATUS_PENDING) {
    return participant("g", "Guest", status, true, ses::ParticipantKind::PARTICIPANT_KIND_GUEST);
  };
  rig.then([&] { share_screen(*rig.app); });
  rig.then([&] { share_answer(*rig.app, false); });
  rig.then([&] {
    const auto v = rig.view();
    EXPECT_EQ(v.phase, Phase::share_code);
    ASSERT_TRUE(v.guest);
    EXPECT_EQ(v.guest->code, "012 345 6789");
    EXPECT_EQ(v.organization, std::nullopt);
    rig.snapshot({guest(), participant("t", "Tech")});
  });
  rig.then([&] {
    EXPECT_EQ(rig.view().phase, Phase::share_code);  // no guest check yet
    rig.link().push(signal::event::GuestCheck{"g", 5});
  });
  rig.then([&] {
    const auto v = rig.view();
    EXPECT_EQ(v.phase, Phase::session);
    EXPECT_EQ(v.guest->code, std::nullopt);
    ASSERT_TRUE(v.guest->choices);
    const auto& ch = *v.guest->choices;
    EXPECT_EQ(std::count(ch.begin(), ch.end(), 10u), 1);  // 5 counts as 10
    EXPECT_TRUE(ch[0] != ch[1] && ch[1] != ch[2] && ch[0] != ch[2]);
    // Only the guest is listed; before the right pick nobody gets in.
    ASSERT_EQ(v.requests.size(), 1u);
    EXPECT_EQ(v.requests[0].id, "g");
    decide(*rig.app, "g", true, false);
    decide(*rig.app, "t", true, false);
  });
  rig.then([&] {
    EXPECT_TRUE(rig.view().participants.empty());
    pick_number(*rig.app, 10);
    decide(*rig.app, "g", true, false);
  });
  rig.then([&] {
    const auto v = rig.view();
    EXPECT_TRUE(v.guest->matched);
    EXPECT_EQ(v.guest->choices, std::nullopt);
    ASSERT_EQ(v.participants.size(), 1u);
    EXPECT_EQ(v.guest->seconds_left, 3600u);  // one hour from the wall clock of the decision
    EXPECT_TRUE(v.indicator);
    end_session_now(*rig.app);
  });
  rig.run();
  ASSERT_EQ(rig.engines->starts.size(), 1u);
  EXPECT_TRUE(rig.engines->starts[0].guest);
  EXPECT_TRUE(rig.engines->starts[0].final_flag);
  EXPECT_EQ(rig.engines->starts[0].file_storage, std::nullopt);
  const auto decisions = rig.link().sent_of<ses::ConsentDecision>();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0], (ses::ConsentDecision{"g", true, true, false}));
}

TEST(Driver, AWrongNumberEndsTheGuestSession) {
  Rig rig;
  rig.then([&] { share_screen(*rig.app); });
  rig.then([&] { share_answer(*rig.app, false); });
  rig.then([&] { rig.link().push(signal::event::GuestCheck{"g", 150}); });
  rig.then([&] {
    const auto choices = *rig.view().guest->choices;
    EXPECT_EQ(std::count(choices.begin(), choices.end(), 99u), 1);
    // A second guest check from someone else changes neither the guest nor the numbers.
    rig.link().push(signal::event::GuestCheck{"other", 42});
  });
  rig.then([&] {
    const auto choices = *rig.view().guest->choices;
    EXPECT_EQ(std::count(choices.begin(), choices.end(), 99u), 1);
    pick_number(*rig.app, 98);
  });
  rig.run();
  EXPECT_EQ(rig.view().phase, Phase::ended);
  EXPECT_EQ(rig.view().ended_by, EndedBy::wrong_number);
  EXPECT_EQ(rig.link().sent_of<ses::EndSession>().size(), 1u);
}

TEST(Driver, TheGuestSessionsEndTimePassing) {
  Rig rig;
  rig.then([&] { share_screen(*rig.app); });
  rig.then([&] { share_answer(*rig.app, false); });
  rig.then([&] {
    auto snap = snapshot_of({});
    snap.session_id = "g1";  // the share's session
    snap.ends_at = kWallStart + 30'000;
    rig.link().push(signal::event::SessionUpdate{snap});
  });
  rig.at_ms(20'000, [&] { EXPECT_EQ(rig.view().guest->seconds_left, 10u); });
  rig.at_ms(1'000'000'000, [] {});  // never reached
  rig.run();
  EXPECT_EQ(rig.waits->steps_left(), 1u);
  EXPECT_EQ(rig.view().phase, Phase::ended);
  EXPECT_EQ(rig.view().ended_by, EndedBy::expired);
  EXPECT_EQ(rig.link().sent_of<ses::EndSession>().size(), 1u);
  EXPECT_GE(rig.now_ms(), 30'000u);
  EXPECT_LE(rig.now_ms(), 31'000u);
}

}  // namespace
}  // namespace vq::customer
