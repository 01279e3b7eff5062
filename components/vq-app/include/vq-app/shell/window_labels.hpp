// Window labels: a page's identity in the desktop app. The permission table and the
// command bodies decide by label what a window may do.
#pragma once

#include <string_view>

namespace vq::app::shell {

inline constexpr std::string_view kMainWindow = "main";            // the support window
inline constexpr std::string_view kIndicatorWindow = "indicator";  // the always-on-top bar
inline constexpr std::string_view kTechnicianWindow = "technician";  // the console
inline constexpr std::string_view kSessionWindowPrefix = "session-";  // + a session id
inline constexpr std::string_view kNoticesWindow = "notices";     // open-source notices
// The frame round the display shown in the main picture, and one frame per display
// shown in a window of its own ("border-window-" + a number).
inline constexpr std::string_view kBorderWindow = "border";
inline constexpr std::string_view kBorderWindowPrefix = "border-window-";

// "border" exactly, or any label that begins with "border-window-".
bool is_border_label(std::string_view label) noexcept;

// A console window: "technician", or "session-" followed by a UUID in its hyphenated
// form (8-4-4-4-12 hex digits, either case).
bool is_console_window(std::string_view label) noexcept;

}  // namespace vq::app::shell
