/*
 * Carries out what the customer does in the window. The functions that change CustomerState do so
 * inside with_state, keep what must be sent in a local, publish the view, and only then send the
 * driver command, so a command follows the state it is based on. What a participant may do is left
 * to apply_decision; these functions supply the clocks, note that the customer is present and
 * handle the question that was answered.
 */
#include "vq-customer/customer_commands.hpp"

#include <variant>

#include "vq-customer/chat.hpp"
#include "vq-customer/consent.hpp"
#include "vq-customer/driver.hpp"
#include "vq-customer/feature_answers.hpp"

namespace vq::customer {

namespace {

inline constexpr std::size_t kNoteLimit = 500;

// An unknown reason has no number, and report_and_end then returns false before it has stopped
// anything.
std::optional<std::int32_t> abuse_reason(std::string_view text) {
  if (text == "asked_for_payment") return 1;
  if (text == "asked_for_credentials") return 2;
  if (text == "unexpected") return 3;
  if (text == "other") return 4;
  return std::nullopt;
}

}  // namespace

void end_session_now(AppState& app) {
  stop_session_once(app, std::nullopt);
  app.publish_view_if_changed();
  app.send_driver_command(command::End{});
}

void submit_code(AppState& app, std::string code) { app.send_driver_command(command::SubmitCode{std::move(code)}); }

// Pressing the button shows that the customer is at the window, so presence is noted even without
// a focus event.
void share_screen(AppState& app) {
  const auto now = app.session_clock_ms();
  app.with_state([&](CustomerState& s) { note_customer_present(s, true, now); });
  app.publish_view_if_changed();
  app.send_driver_command(command::ShareScreen{});
}

void share_answer(AppState& app, bool someone_asked) {
  app.send_driver_command(command::ShareAnswer{someone_asked});
}

// There is one try: a wrong number ends the session. A pick with no check pending, or after a
// match, changes nothing.
void pick_number(AppState& app, std::uint32_t number) {
  const bool wrong = app.with_state([&](CustomerState& s) {
    if (!s.guest || !s.guest->check.pending() || s.guest->check.matched) return false;
    s.guest->check.matched = number == s.guest->check.right;
    s.sync_guest_check();
    if (s.guest->check.matched) return false;
    // Set before end_session_now, because finish_session_state fills in a reason only where none
    // is set; the customer then sees the wrong number as the cause.
    s.ended_by = EndedBy::wrong_number;
    return true;
  });
  app.publish_view_if_changed();
  if (wrong) end_session_now(app);
  app.publish_view_if_changed();
}

// Naming a participant works only while they hold control, and also outside Phase::session.
// Passing none lifts the restriction, but only in Phase::session. Otherwise send stays empty and
// no command goes out.
void restrict_control(AppState& app, const std::optional<ParticipantId>& participant) {
  std::optional<command::Restrict> send;
  app.with_state([&](CustomerState& s) {
    if (s.closing || s.phase == Phase::ended) return;
    if (participant) {
      auto a = s.allowed.find(*participant);
      if (a == s.allowed.end() || !a->second.control) return;
      s.restricted_to = *participant;
      send = command::Restrict{participant};
    } else if (s.phase == Phase::session) {
      s.restricted_to.reset();
      send = command::Restrict{std::nullopt};
    }
  });
  app.publish_view_if_changed();
  if (send) app.send_driver_command(std::move(*send));
}

// Turning sharing off works at any time, turning it on only in a live session. No driver command
// is sent.
void share_clipboard(AppState& app, bool on) {
  app.with_state([&](CustomerState& s) {
    if (!on) {
      s.clipboard_choice = false;
    } else if (s.session_live()) {
      s.clipboard_choice = true;
    }
  });
  app.publish_view_if_changed();
}

// Returns true only if the line was queued and its command sent. The id is made first, so a
// failure there leaves the state untouched.
bool send_chat(AppState& app, std::string_view text) {
  auto client_id = make_chat_client_id();
  if (!client_id) return false;
  std::optional<std::string> accepted;
  app.with_state([&](CustomerState& s) {
    if (!s.session_live() || s.guest || !s.chat_available) return;
    std::string cleaned = clean_typed_text(text, true);
    // Counted after cleaning, so text that cleans down to nothing is not sent. Too long a line is
    // refused whole, not cut.
    const std::size_t n = count_characters(cleaned);
    if (n == 0 || n > kChatTextLimit) return;
    s.chat_notice.reset();
    // The pending line and the command carry the same id, which ties the two together. The text is
    // copied here because the next line moves it away.
    s.pending_chat.push_back(PendingChatLine{*client_id, cleaned});
    accepted = std::move(cleaned);
  });
  app.publish_view_if_changed();
  if (!accepted) return false;
  app.send_driver_command(command::SendChat{std::move(*client_id), std::move(*accepted)});
  return true;
}

bool report_and_end(AppState& app, std::string_view reason, std::string_view note, bool share) {
  const auto code = abuse_reason(reason);
  if (!code) return false;
  // Unlike a chat line, a long note is cut to kNoteLimit characters rather than refused, so its
  // length cannot block a report.
  EndReport report{*code, first_characters(clean_typed_text(note, false), kNoteLimit), share};
  stop_session_once(app, std::move(report));
  app.publish_view_if_changed();
  app.send_driver_command(command::End{});
  return true;
}

void decide(AppState& app, const ParticipantId& participant, bool allow, bool control) {
  // A refusal wins over control: allow false with control true is still a refusal.
  const DecisionLevel level = !allow ? DecisionLevel::refuse : control ? DecisionLevel::control : DecisionLevel::view;
  const auto now = app.session_clock_ms();
  const auto wall = app.wall_ms();
  const auto result = app.with_state([&](CustomerState& s) {
    DecisionTime time{now, wall};
    if (!s.guest) {
      note_customer_present(s, true, now);
    } else {
      // A guest's control needs their own answered question; a decision here never widens it.
      time.session_ms = 0;
    }
    // With require_ready false, allowing control on a personal account puts up the question
    // instead of granting it; guest_answer then completes it.
    return apply_decision(s, participant, level, time, false);
  });
  app.publish_view_if_changed();
  if (auto* d = std::get_if<command::Decide>(&result)) app.send_driver_command(*d);
}

// Answers the open control question, the guest's or the one of a personal account. A refusal only
// closes the question and leaves existing access alone.
void guest_answer(AppState& app, bool allow) {
  const auto now = app.session_clock_ms();
  const auto wall = app.wall_ms();
  std::optional<command::Decide> decision;
  std::optional<command::AnswerControl> answer;
  app.with_state([&](CustomerState& s) {
    const bool guest = s.guest.has_value();
    ControlAskState& state = guest ? s.guest->control_ask : s.see_first_ask;
    std::optional<ParticipantId> participant;
    if (guest) {
      participant = s.guest->participant;
    } else if (state.ask) {
      participant = state.ask->participant;
    }
    if (!participant) return;
    if (allow) {
      // The consent is recorded before the question is cleared, since control_ask_ready reads that
      // question.
      auto r = apply_decision(s, *participant, DecisionLevel::control, DecisionTime{now, wall}, !guest);
      auto* d = std::get_if<command::Decide>(&r);
      if (!d) return;  // too early, or refused: the question stays
      decision = *d;
    }
    auto was = std::exchange(state.ask, std::nullopt);
    // A guest's participant is known even without a question, and one who already has control
    // would pass apply_decision. The decision is dropped so that no command goes out without a
    // question.
    if (!was) {
      decision.reset();
      return;
    }
    // A question raised on this side has no request behind it, so the Decide is enough and no
    // AnswerControl is due.
    if (!was->asked) return;
    if (allow) {
      answer = command::AnswerControl{*participant, 0, true, false};
    } else {
      state.refusals += 1;
      state.retry_at_ms = now + kControlRetryMs;
      // The first two refusals tell the participant when to try again; the third sends 0 seconds
      // and never. This matches note_pending_ask, which blocks requests once refusals is above 2.
      const bool never = state.refusals >= 3;
      answer = command::AnswerControl{*participant, never ? 0u : kControlRetrySeconds, false, never};
    }
  });
  app.publish_view_if_changed();
  if (decision) app.send_driver_command(std::move(*decision));
  if (answer) app.send_driver_command(std::move(*answer));
  app.publish_view_if_changed();
}

void note_window_focus(AppState& app, bool focused) {
  const auto now = app.session_clock_ms();
  app.with_state([&](CustomerState& s) { note_customer_present(s, focused, now); });
  app.publish_view_if_changed();
}

}  // namespace vq::customer
