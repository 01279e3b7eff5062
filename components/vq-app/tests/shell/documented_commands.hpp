// The command table and the window kinds as the documents give them, written out
// independently of the source; shared by the table's tests and the desktop shell's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vq-app/shell/command_table.hpp"

namespace vq::app::shell::testing {

enum Windows { kMain = 1, kIndicator = 2, kConsole = 4 };

struct Expected {
  std::vector<std::string> arguments;
  int windows;
  Runs runs = Runs::task;
};

// The command table as the documents give it, written out independently of the source.
inline const std::map<std::string, Expected>& documented_commands() {
  static const std::map<std::string, Expected> table = {
      {"app_config", {{}, kConsole}},
      {"apply_update", {{}, kConsole}},
      {"auth_login", {{"email", "password", "organizationId"}, kConsole}},
      {"auth_login_mfa", {{"mfaToken", "code", "recoveryCode"}, kConsole}},
      {"auth_logout", {{}, kConsole}},
      {"auth_refresh", {{}, kConsole}},
      {"auth_sso", {{"email"}, kConsole}},
      {"auth_sso_confirm", {{"confirmToken", "password"}, kConsole}},
      {"auth_sso_lookup", {{"email"}, kConsole}},
      {"decide", {{"participantId", "allow", "control"}, kMain}},
      {"end_session", {{}, kMain | kIndicator}},
      {"file_answer", {{"key", "save"}, kMain}},
      {"file_cancel", {{"key"}, kMain}},
      {"file_open_folder", {{}, kMain}},
      {"file_send", {{"to"}, kMain}},
      {"fold_indicator", {{"folded"}, kIndicator, Runs::inline_arm}},
      {"get_help", {{}, kMain}},
      {"get_view", {{}, kMain | kIndicator}},
      {"give_help", {{}, kMain}},
      {"guest_answer", {{"allow"}, kMain}},
      {"keyboard_capture", {{"on"}, kConsole, Runs::inline_arm}},
      {"notify", {{"alert"}, kConsole}},
      {"open_legal", {{"doc"}, kConsole}},
      {"open_notices", {{}, kMain}},
      {"open_privacy", {{}, kMain}},
      {"open_session", {{"sessionId"}, kConsole}},
      {"open_this_computer", {{}, kMain}},
      {"pick_number", {{"number"}, kMain}},
      {"recording_answer", {{"by", "allow"}, kMain}},
      {"recording_close", {{"id"}, kConsole}},
      {"recording_create", {{"extension"}, kConsole}},
      {"recording_discard", {{"id"}, kConsole}},
      {"recording_write", {{}, kConsole}},
      {"recordings_folder", {{}, kConsole}},
      {"recordings_folder_choose", {{}, kConsole}},
      {"recordings_folder_forget", {{}, kConsole}},
      {"report_and_end", {{"reason", "note", "share"}, kMain}},
      {"request_choice", {{"participantId", "control"}, kMain}},
      {"restrict", {{"participantId"}, kMain}},
      {"send_chat", {{"text", "typedForMs"}, kMain}},
      {"share_answer", {{"someoneAsked"}, kMain}},
      {"share_clipboard", {{"on"}, kMain}},
      {"share_screen", {{}, kMain}},
      {"sound_answer", {{"by", "allow"}, kMain}},
      {"stop_recording", {{}, kMain}},
      {"stop_sound", {{}, kMain}},
      {"submit_code", {{"code"}, kMain}},
      {"this_computer_add", {{"organizationId", "ceiling"}, kConsole}},
      {"this_computer_offered", {{}, kMain}},
      {"this_computer_prepare", {{}, kConsole}},
      {"this_computer_startup_settings", {{}, kConsole}},
      {"this_computer_status", {{}, kConsole}},
      {"this_computer_stop", {{}, kConsole}},
      {"update_ready", {{}, kConsole}},
  };
  return table;
}

inline const std::string kSessionUuid = "session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b";

// Every kind of window label the app uses, with the command windows it belongs to.
struct WindowCase {
  std::string label;
  int windows;  // 0: may call nothing
};
inline const std::vector<WindowCase> kWindowCases = {
    {"main", kMain},
    {"indicator", kIndicator},
    {"technician", kConsole},
    {kSessionUuid, kConsole},
    // The pattern "session-*" admits it; console bodies refuse it (is_console_window).
    {"session-notauuid", kConsole},
    {"notices", 0},
    {"border-window-1", 0},
    {"border", 0},
    {"", 0},
};

}  // namespace vq::app::shell::testing
