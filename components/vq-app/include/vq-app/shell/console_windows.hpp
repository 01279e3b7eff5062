// The console windows' own commands: a window of its own for one session (open_session), and
// a desktop notification when the customer joins or the session ends (notify).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vq-app/shell/app_windows.hpp"
#include "vq-app/shell/dispatcher.hpp"

namespace vq::app::shell {

inline constexpr std::string_view kSessionTitle = "Velmarquin session";
inline constexpr std::string_view kSessionRoute = "#/sessions/";

// The id in lower case (ASCII letters only) when it is a UUID in its hyphenated text form.
std::optional<std::string> session_id_of(std::string_view id);
WindowSpec session_window_spec(std::string_view lower_case_id);

// Opens the session's window, or brings it forward (unminimized and focused). Main thread.
bool open_session_window(AppHandle& app, std::string_view lower_case_id);

struct Alert {
  std::string_view title;
  std::string_view body;
};
// The notification of an alert name (exact), or nothing.
std::optional<Alert> alert_of(std::string_view alert);

// `notify_desktop` shows a notification (title, body as plain text); false on failure.
void install_console_window_commands(CommandDispatcher& dispatcher, AppHandle& app,
                                     std::function<bool(std::string_view title, std::string_view body)> notify_desktop);

}  // namespace vq::app::shell
