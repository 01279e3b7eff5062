// The customer side's commands as the app's dispatcher runs them: each body decodes its
// arguments and calls the customer side's action of the same name.
#include "vq-app/shell/customer_command_bodies.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "vq-app/shell/command_arguments.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-customer/driver.hpp"
#include "vq-customer/feature_answers.hpp"

namespace vq::app::shell {

using namespace vq::customer;

namespace {
// A support code is ten digits with a few separators, perhaps pasted with white space around it:
// a longer text is no code, and is refused before anything reads it.
constexpr std::size_t kCodeTextLimit = 64;
}  // namespace

// Registers the customer commands, most of them through three helpers: body fetches the app state
// and parses the payload, arg decodes one argument, and done answers the call. A helper that fails
// has already rejected the call, so the code after it must return without answering. The state
// function is copied into the bodies and asked at each call, so commands may be installed before a
// state exists.
void install_customer_commands(CommandDispatcher& dispatcher,
                               std::function<std::shared_ptr<AppState>()> state) {
  using Args = CommandArguments;
  // Every body: the app state, the arguments, then the work; answered null or refused null.
  const auto body = [state](auto work) {
    return [state, work](Invoke invoke) {
      // Holding the pointer in this local keeps the state alive while the work runs on a reference
      // to it.
      auto app = state();
      if (!app) {
        invoke.resolver.reject(std::string(kNoAppState));
        return;
      }
      // A payload that is not text is parsed as an empty string, which gives an object without
      // arguments. Commands that need one then refuse the call as missing it.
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
    // The tag carries only the type to decode, since a lambda called in the ordinary way cannot be
    // given a template argument.
    auto v = args.template get<T>(key);
    if (!v.ok()) {
      invoke.resolver.reject(v.error().text);
      return std::optional<T>();
    }
    // For OptText this is an optional within an optional: the outer one empty means the call was
    // refused, the inner one empty means the argument was null or absent.
    return std::optional<T>(std::move(v.value()));
  };
  using Bool = std::type_identity<bool>;
  using Text = std::type_identity<std::string>;
  using OptText = std::type_identity<std::optional<std::string>>;
  using U32 = std::type_identity<std::uint32_t>;
  // Success resolves with null and failure rejects with null, so the page learns that an action
  // failed but not why.
  const auto done = [](Invoke& invoke, bool ok = true) {
    if (ok) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(nullptr);
    }
  };

  // Captures the dispatcher by reference, which holds because set is used only during this
  // installation and is not stored in a body.
  auto set = [&dispatcher](std::string_view name, CommandDispatcher::Body b) {
    (void)dispatcher.set_body(name, std::move(b));
  };

  set("get_view", body([](AppState& app, const Args&, Invoke& invoke) {
        // The view arrives as JSON text and is parsed so that the page gets an object rather than
        // a string. Parsing without exceptions turns malformed text into a refusal.
        auto parsed = nlohmann::json::parse(app.view_json(), nullptr, false);
        if (parsed.is_discarded()) {
          invoke.resolver.reject("the view could not be written");
        } else {
          invoke.resolver.resolve(std::move(parsed));
        }
      }));
  set("get_help", [state, done](Invoke invoke) {
    // Written without body, so the payload is not parsed and a malformed one does not refuse the
    // call.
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
        // The size counts bytes, not characters: 64 bytes pass and 65 are refused before
        // submit_code sees them.
        if (code->size() > kCodeTextLimit) {
          invoke.resolver.reject("command \"submit_code\": argument \"code\" is longer than " +
                                 std::to_string(kCodeTextLimit) + " bytes");
          return;
        }
        submit_code(app, std::move(*code));
        // Tells the page that the code was handed over, not that it was accepted: submit_code's
        // outcome is not looked at here.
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
        // Arguments are decoded one at a time with a return after each, so a call lacking several
        // is refused once, for the first of them. The action runs only when all are good.
        auto allow = arg(Bool{}, a, "allow", invoke);
        if (!allow) return;
        auto control = arg(Bool{}, a, "control", invoke);
        if (!control) return;
        decide(app, *id, *allow, *control);
        done(invoke);
      }));
  // A move of a request card's choice, asked before the page shows it: the dispatcher refuses
  // it while the technician's input is in play, and the page keeps the choice it had.
  set("request_choice", body([=](AppState&, const Args& a, Invoke& invoke) {
        // The values are decoded only to refuse a malformed call; nothing is done with them, and
        // the app state is left alone.
        auto id = arg(Text{}, a, "participantId", invoke);
        if (!id) return;
        auto control = arg(Bool{}, a, "control", invoke);
        if (!control) return;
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
        // The payload is parsed a second time because the decoded form cannot tell a missing key
        // from a null. Without this check "{}" would lift the restriction just as
        // {"participantId": null} does. An empty payload, which the first parse accepts, does not
        // parse here and is refused as well.
        const auto object = nlohmann::json::parse(text ? *text : std::string("{}"), nullptr, false);
        if (!object.is_object() || !object.contains("participantId")) {
          invoke.resolver.reject("command \"restrict\": argument \"participantId\" is missing");
          return;
        }
        auto id = arg(OptText{}, a, "participantId", invoke);
        // Tests the outer optional only. A null participantId passes and reaches restrict_control
        // as an empty inner one.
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
        // Here the action's own result decides the answer, so a line that send_chat turns down is
        // rejected to the page.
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
        // The result of report_and_end is passed on, so the page can tell a failed report from one
        // that went through.
        done(invoke, report_and_end(app, *reason, *note, *share));
      }));
  // Makes the body for one kind of feature, so recording and sound share the same decoding and
  // differ only in the kind. The kind is copied into the body, which outlives this call.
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
  // The counterpart for stopping: it takes no arguments beyond the kind fixed at installation, and
  // stops the feature for everyone in the session.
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

}  // namespace vq::app::shell
