/*
 * Opens one window per support session and shows desktop alerts on behalf of the console pages.
 * Each command body reads its text argument, checks that the call came from a console window and
 * that the value is one it knows, then posts the work to the app. The call is answered from inside
 * the posted work, once its outcome is known.
 */
#include "vq-app/shell/console_windows.hpp"

#include "vq-app/shell/invoke_arguments.hpp"
#include "vq-app/shell/window_labels.hpp"

namespace vq::app::shell {

// Lower-cases the id and accepts it only if the label made from it passes is_console_window. Lower
// case also makes ids that differ only in case share one label, and so one window.
std::optional<std::string> session_id_of(std::string_view id) {
  std::string lower(id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (!is_console_window(std::string(kSessionWindowPrefix) + lower)) return std::nullopt;
  return lower;
}

WindowSpec session_window_spec(std::string_view id) {
  WindowSpec spec;
  spec.label = std::string(kSessionWindowPrefix) + std::string(id);
  spec.page = std::string(kTechnicianPage) + std::string(kSessionRoute) + std::string(id);
  spec.title = std::string(kSessionTitle);
  spec.width = 1280;
  spec.height = 860;
  spec.min_width = 800;
  spec.min_height = 560;
  return spec;
}

bool open_session_window(AppHandle& app, std::string_view id) {
  const auto spec = session_window_spec(id);
  // A session whose window is open is refocused rather than opened twice.
  if (app.has_window(spec.label)) {
    (void)app.unminimize(spec.label);
    (void)app.focus(spec.label);
    return true;
  }
  return app.build_window(spec);
}

// The page names an alert and the wording is fixed here; an unknown name gives nothing and the
// call is refused.
std::optional<Alert> alert_of(std::string_view alert) {
  if (alert == "customer_joined") {
    return Alert{"A customer joined", "Your customer is connected. Open the session window to continue."};
  }
  if (alert == "session_ended") return Alert{"Session ended", "A support session has ended."};
  return std::nullopt;
}

namespace {

// The one text argument, or the call refused with the argument error.
std::optional<std::string> text_argument(Invoke& invoke, std::string_view key) {
  auto args = arguments_of(invoke);
  return args ? argument_of<std::string>(*args, key, invoke) : std::nullopt;
}

}  // namespace

// The open_session body keeps a reference to app, so app must outlive the dispatcher's use of it.
void install_console_window_commands(CommandDispatcher& dispatcher, AppHandle& app,
                                     std::function<bool(std::string_view, std::string_view)> notify_desktop) {
  (void)dispatcher.set_body("open_session", [&app](Invoke invoke) {
    auto id_text = text_argument(invoke, "sessionId");
    // text_argument has already refused the call, so answering again here would be a second
    // answer.
    if (!id_text) return;
    const auto id = is_console_window(invoke.window_label) ? session_id_of(*id_text) : std::nullopt;
    if (!id) {
      invoke.resolver.reject(nullptr);
      return;
    }
    // The id and the resolver are copied, because the posted work may run after this body has
    // returned.
    app.post([&app, id = *id, resolver = invoke.resolver] {
      if (open_session_window(app, id)) {
        resolver.resolve(nullptr);
      } else {
        resolver.reject(nullptr);
      }
    });
  });
  (void)dispatcher.set_body("notify", [&app, notify_desktop](Invoke invoke) {
    auto name = text_argument(invoke, "alert");
    if (!name) return;
    const auto alert = is_console_window(invoke.window_label) ? alert_of(*name) : std::nullopt;
    if (!alert || !notify_desktop) {
      invoke.resolver.reject(nullptr);
      return;
    }
    app.post([notify_desktop, alert = *alert, resolver = invoke.resolver] {
      if (notify_desktop(alert.title, alert.body)) {
        resolver.resolve(nullptr);
      } else {
        resolver.reject(nullptr);
      }
    });
  });
}

}  // namespace vq::app::shell
