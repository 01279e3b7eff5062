/*
 * Maps each host operation to its name through a table indexed by the enum value.
 */
#include "vq-engine/session_host.hpp"

namespace vq::engine {

namespace {
// The order must follow the enumerators of HostOperation. Too many names fail to compile, but too
// few leave empty entries at the end, and a swapped pair goes unnoticed.
constexpr std::array<std::string_view, kHostOperationCount> kNames = {
    "list_feature_recipients", "check_may_control",     "check_session_ended",   "set_lease_holder",
    "get_input_policy",        "get_clipboard_shared",  "check_may_hide_screen", "set_privacy_screen",
    "announce_features",       "request_feature",       "list_sound_listeners",  "list_recorders",
    "report_display_switch",   "report_displays",       "set_previews_running",  "set_shared_windows",
    "list_window_viewers",     "report_window_opened",  "report_previews_started", "set_check_code",
    "check_may_send_files",    "update_file_offer",     "record_file_transfer",
};
}  // namespace

std::string_view host_operation_name(HostOperation op) {
  // A value beyond the table gives an empty name.
  auto i = static_cast<std::size_t>(op);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

}  // namespace vq::engine
