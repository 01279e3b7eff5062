/*
 * Carries out what the person does in the support window, called directly or as named commands
 * with JSON arguments. The usual path is to change the state inside with_state, publish the view
 * if it changed, and then send the driver a command, so the person sees the result without waiting
 * for the driver. What is to be sent is decided inside the state callback and kept in locals,
 * because publishing and sending follow once it has returned. The installed command bodies decode
 * their arguments, call these functions and answer the caller.
 */
#include "vq-app/customer/customer_commands.hpp"

#include <variant>

#include "vq-app/customer/chat.hpp"
#include "vq-app/customer/consent.hpp"
#include "vq-app/customer/driver.hpp"
#include "vq-app/customer/feature_answers.hpp"
#include "vq-app/shell/command_arguments.hpp"

namespace vq::customer {

namespace {

inline constexpr std::size_t kNoteLimit = 500;

// A text outside this list gives nothing, which makes report_and_end refuse before it touches the
// session.
std::optional<std::int32_t> abuse_reason(std::string_view text) {
  if (text == "asked_for_payment") return 1;
  if (text == "asked_for_credentials") return 2;
  if (text == "unexpected") return 3;
  if (text == "other") return 4;
  return std::nullopt;
}

}  // namespace

// Stops the session in the state and shows that before the driver hears of it. The empty second
// argument means an end without a report.
void end_session_now(AppState& app) {
  stop_session_once(app, std::nullopt);
  app.publish_view_if_changed();
  app.send_driver_command(command::End{});
}

void submit_code(AppState& app, std::string code) { app.send_driver_command(command::SubmitCode{std::move(code)}); }

// Sharing the screen counts as a sign that the person is present, noted before the driver is told.
void share_screen(AppState& app) {
  const auto now = app.session_clock_ms();
  app.with_state([&](CustomerState& s) { note_customer_present(s, true, now); });
  app.publish_view_if_changed();
  app.send_driver_command(command::ShareScreen{});
}

void share_answer(AppState& app, bool someone_asked) {
  app.send_driver_command(command::ShareAnswer{someone_asked});
}

// Settles the guest's number check with a single pick. If the right number is 42, picking 42 sets
// matched and the session goes on, while picking 24 ends it. Without a guest, without a pending
// check or after a match, a pick changes nothing.
void pick_number(AppState& app, std::uint32_t number) {
  const bool wrong = app.with_state([&](CustomerState& s) {
    if (!s.guest || !s.guest->check.pending() || s.guest->check.matched) return false;
    s.guest->check.matched = number == s.guest->check.right;
    s.sync_guest_check();
    if (s.guest->check.matched) return false;
    // Recorded here so that the reason is already in the state when end_session_now stops the
    // session.
    s.ended_by = EndedBy::wrong_number;
    return true;
  });
  app.publish_view_if_changed();
  if (wrong) end_session_now(app);
  app.publish_view_if_changed();
}

// Narrows control to one participant, or lifts the restriction when none is given. The one named
// must already hold control, so this cannot grant it to somebody who may only view. When a
// condition fails, send stays empty and the driver hears nothing.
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

// Turning sharing off is accepted in every state, turning it on only while the session is live.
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

// Cleans the typed text, queues it as pending and sends it; true means it was handed to the
// driver, not that it arrived. The pending line and the command carry the same client id.
bool send_chat(AppState& app, std::string_view text) {
  auto client_id = make_chat_client_id();
  if (!client_id) return false;
  std::optional<std::string> accepted;
  app.with_state([&](CustomerState& s) {
    if (!s.session_live() || s.guest || !s.chat_available) return;
    std::string cleaned = clean_typed_text(text, true);
    // Counted after cleaning, so text that cleans down to nothing is refused, and the limit
    // applies to what would be sent.
    const std::size_t n = count_characters(cleaned);
    if (n == 0 || n > kChatTextLimit) return;
    s.chat_notice.reset();
    // Takes a copy, since cleaned is moved out just below; in the other order the pending line
    // would hold a moved-from text.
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
  // Cleaned first and cut afterwards: if cleaning takes 30 out of 520 characters, the remaining
  // 490 all fit within the limit.
  EndReport report{*code, first_characters(clean_typed_text(note, false), kNoteLimit), share};
  stop_session_once(app, std::move(report));
  app.publish_view_if_changed();
  app.send_driver_command(command::End{});
  return true;
}

// Records the answer for one participant and sends the driver a Decide only when apply_decision
// returns one. control counts only together with allow: allow false with control true is still a
// refusal.
void decide(AppState& app, const ParticipantId& participant, bool allow, bool control) {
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
    return apply_decision(s, participant, level, time, false);
  });
  app.publish_view_if_changed();
  if (auto* d = std::get_if<command::Decide>(&result)) app.send_driver_command(*d);
}

// Answers the open control question, kept in the guest's control_ask when there is a guest and in
// see_first_ask otherwise. Without a guest the participant comes from the question itself, so no
// question means nothing to do. An allow must first pass apply_decision; a refusal closes the
// question straight away.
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
      auto r = apply_decision(s, *participant, DecisionLevel::control, DecisionTime{now, wall}, !guest);
      auto* d = std::get_if<command::Decide>(&r);
      if (!d) return;  // too early, or refused: the question stays
      decision = *d;
    }
    // Taking the question out in the same callback means that a second answer finds none. If there
    // was none, the decision made above is dropped and not sent.
    auto was = std::exchange(state.ask, std::nullopt);
    if (!was) {
      decision.reset();
      return;
    }
    // A question not marked as asked gets no AnswerControl, though an allowed decision still goes
    // to the driver.
    if (!was->asked) return;
    if (allow) {
      answer = command::AnswerControl{*participant, 0, true, false};
    } else {
      state.refusals += 1;
      state.retry_at_ms = now + kControlRetryMs;
      // When the count reaches 1 or 2 the answer carries kControlRetrySeconds; from 3 on it
      // carries 0 with never set.
      const bool never = state.refusals >= 3;
      answer = command::AnswerControl{*participant, never ? 0u : kControlRetrySeconds, false, never};
    }
  });
  app.publish_view_if_changed();
  // The decision goes before the answer, so the driver is given the new level before the reply
  // that control was allowed.
  if (decision) app.send_driver_command(std::move(*decision));
  if (answer) app.send_driver_command(std::move(*answer));
  app.publish_view_if_changed();
}

void note_window_focus(AppState& app, bool focused) {
  const auto now = app.session_clock_ms();
  app.with_state([&](CustomerState& s) { note_customer_present(s, focused, now); });
  app.publish_view_if_changed();
}

// The state is looked up at each call, not once here, so commands may be installed before a state
// exists; until then they are refused with kNoAppState.
void install_customer_commands(app::shell::CommandDispatcher& dispatcher,
                               std::function<std::shared_ptr<AppState>()> state) {
  using app::shell::CommandArguments;
  using app::shell::Invoke;
  using Args = CommandArguments;
  // Every body: the app state, the arguments, then the work; answered null or refused null.
  const auto body = [state](auto work) {
    // Captures copies, because the body runs after this function and its locals are gone.
    return [state, work](Invoke invoke) {
      auto app = state();
      if (!app) {
        invoke.resolver.reject(std::string(kNoAppState));
        return;
      }
      const auto* text = std::get_if<std::string>(&invoke.payload);
      auto args = CommandArguments::parse(invoke.command, text ? *text : std::string());
      if (!args.ok()) {
        invoke.resolver.reject(args.error().text);
        return;
      }
      work(*app, args.value(), invoke);
    };
  };
  // Decodes one argument, or refuses the call with the decoding error.
  const auto arg = [](auto tag, const Args& args, std::string_view key, Invoke& invoke) {
    using T = typename decltype(tag)::type;
    // An empty result means the call has already been rejected, so a body returns at once and does
    // not answer a second time.
    auto v = args.template get<T>(key);
    if (!v.ok()) {
      invoke.resolver.reject(v.error().text);
      return std::optional<T>();
    }
    return std::optional<T>(std::move(v.value()));
  };
  using Bool = std::type_identity<bool>;
  using Text = std::type_identity<std::string>;
  using OptText = std::type_identity<std::optional<std::string>>;
  using U32 = std::type_identity<std::uint32_t>;
  const auto done = [](Invoke& invoke, bool ok = true) {
    if (ok) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(nullptr);
    }
  };

  auto set = [&dispatcher](std::string_view name, app::shell::CommandDispatcher::Body b) {
    (void)dispatcher.set_body(name, std::move(b));
  };

  set("get_view", body([](AppState& app, const Args&, Invoke& invoke) {
        // The view comes as text and is parsed again so that the caller receives a JSON value
        // instead of a string.
        auto parsed = nlohmann::json::parse(app.view_json(), nullptr, false);
        if (parsed.is_discarded()) {
          invoke.resolver.reject("the view could not be written");
        } else {
          invoke.resolver.resolve(std::move(parsed));
        }
      }));
  set("get_help", [state, done](Invoke invoke) {
    // Not built with body, which hands out a reference: start_ready_help takes the shared pointer
    // itself.
    auto app = state();
    if (!app) {
      invoke.resolver.reject(std::string(kNoAppState));
      return;
    }
    done(invoke, start_ready_help(app, std::nullopt));
  });
  set("submit_code", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto code = arg(Text{}, a, "code", invoke);
        if (!code) return;
        submit_code(app, std::move(*code));
        done(invoke);
      }));
  set("share_screen", body([=](AppState& app, const Args&, Invoke& invoke) {
        share_screen(app);
        done(invoke);
      }));
  set("share_answer", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto asked = arg(Bool{}, a, "someoneAsked", invoke);
        if (!asked) return;
        share_answer(app, *asked);
        done(invoke);
      }));
  set("pick_number", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto number = arg(U32{}, a, "number", invoke);
        if (!number) return;
        pick_number(app, *number);
        done(invoke);
      }));
  set("decide", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto id = arg(Text{}, a, "participantId", invoke);
        if (!id) return;
        // Arguments are decoded one at a time, each only after the one before it succeeded, so a
        // call with several bad arguments is rejected once, for the first.
        auto allow = arg(Bool{}, a, "allow", invoke);
        if (!allow) return;
        auto control = arg(Bool{}, a, "control", invoke);
        if (!control) return;
        decide(app, *id, *allow, *control);
        done(invoke);
      }));
  set("guest_answer", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto allow = arg(Bool{}, a, "allow", invoke);
        if (!allow) return;
        guest_answer(app, *allow);
        done(invoke);
      }));
  set("restrict", body([=](AppState& app, const Args& a, Invoke& invoke) {
        // The key must be there: a string, or null to lift the restriction.
        const auto* text = std::get_if<std::string>(&invoke.payload);
        // Parsed separately to look for the key itself: an empty object is refused, while a
        // participantId of null goes on and lifts the restriction.
        const auto object = nlohmann::json::parse(text ? *text : std::string("{}"), nullptr, false);
        if (!object.is_object() || !object.contains("participantId")) {
          invoke.resolver.reject("command \"restrict\": argument \"participantId\" is missing");
          return;
        }
        auto id = arg(OptText{}, a, "participantId", invoke);
        // Tests the outer optional, which tells whether decoding worked; the inner one, passed on
        // below, may be empty.
        if (!id) return;
        restrict_control(app, *id);
        done(invoke);
      }));
  set("share_clipboard", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto on = arg(Bool{}, a, "on", invoke);
        if (!on) return;
        share_clipboard(app, *on);
        done(invoke);
      }));
  set("send_chat", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto text = arg(Text{}, a, "text", invoke);
        if (!text) return;
        // A line that send_chat does not accept is rejected with null, so the caller gets no
        // reason text.
        done(invoke, send_chat(app, *text));
      }));
  set("end_session", body([=](AppState& app, const Args&, Invoke& invoke) {
        end_session_now(app);
        done(invoke);
      }));
  set("report_and_end", body([=](AppState& app, const Args& a, Invoke& invoke) {
        auto reason = arg(Text{}, a, "reason", invoke);
        if (!reason) return;
        auto note = arg(Text{}, a, "note", invoke);
        if (!note) return;
        auto share = arg(Bool{}, a, "share", invoke);
        if (!share) return;
        // An unknown reason is rejected, and the session goes on.
        done(invoke, report_and_end(app, *reason, *note, *share));
      }));
  // Builds the same body for recording and for sound; kind is copied into it and by names whose
  // request is answered.
  const auto feature_answer = [=](engine::FeatureKind kind) {
    return body([=](AppState& app, const Args& a, Invoke& invoke) {
      auto by = arg(Text{}, a, "by", invoke);
      if (!by) return;
      auto allow = arg(Bool{}, a, "allow", invoke);
      if (!allow) return;
      answer_feature_request(app, kind, *by, *allow);
      done(invoke);
    });
  };
  // Stops the feature for everyone at once, so the command reads no arguments.
  const auto feature_stop = [=](engine::FeatureKind kind) {
    return body([=](AppState& app, const Args&, Invoke& invoke) {
      stop_feature_for_all(app, kind);
      done(invoke);
    });
  };
  set("recording_answer", feature_answer(engine::FeatureKind::recording));
  set("sound_answer", feature_answer(engine::FeatureKind::sound));
  set("stop_recording", feature_stop(engine::FeatureKind::recording));
  set("stop_sound", feature_stop(engine::FeatureKind::sound));
}

}  // namespace vq::customer
