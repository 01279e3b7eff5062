#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vq-app/shell/command_table.hpp"
#include "vq-app/shell/window_labels.hpp"

namespace {

using namespace vq::app::shell;

enum Windows { kMain = 1, kIndicator = 2, kConsole = 4 };

struct Expected {
  std::vector<std::string> arguments;
  int windows;
  Runs runs = Runs::task;
};

// The command table as the documents give it, written out independently of the source.
const std::map<std::string, Expected>& documented_commands() {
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
      {"restrict", {{"participantId"}, kMain}},
      {"send_chat", {{"text"}, kMain}},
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

const std::string kSessionUuid = "session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b";

// Every kind of window label the app uses, with the command windows it belongs to.
struct WindowCase {
  std::string label;
  int windows;  // 0: may call nothing
};
const std::vector<WindowCase> kWindowCases = {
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

TEST(CommandTable, HasTheDocumentedCommandsWithTheirArgumentsAndRuns) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 53u);
  ASSERT_EQ(documented_commands().size(), 53u);
  for (const CommandInfo& command : table) {
    SCOPED_TRACE(std::string(command.name));
    const auto it = documented_commands().find(std::string(command.name));
    ASSERT_NE(it, documented_commands().end());
    const std::vector<std::string> arguments(command.arguments.begin(), command.arguments.end());
    EXPECT_EQ(arguments, it->second.arguments);
    EXPECT_EQ(command.runs, it->second.runs);
    EXPECT_EQ(find_command(command.name), &command);
    const bool raw = command.name == "recording_write";
    EXPECT_EQ(command.payload, raw ? PayloadKind::raw_body : PayloadKind::json);
    EXPECT_EQ(command.header, raw ? "vq-recording" : "");
  }
}

TEST(PermissionTable, HasOneEntryPerCommandAndTheShellsThreePermissions) {
  const auto table = permission_table();
  ASSERT_EQ(table.size(), 56u);
  std::set<std::string> identifiers;
  for (const auto& entry : table) {
    identifiers.insert(std::string(entry.identifier));
    EXPECT_TRUE(entry.app_content_only) << entry.identifier;
  }
  EXPECT_EQ(identifiers.size(), 56u);
  for (const auto& [name, expected] : documented_commands()) EXPECT_EQ(identifiers.count(name), 1u) << name;
  for (auto core : {kListenPermission, kUnlistenPermission, kCloseWindowPermission}) {
    EXPECT_EQ(identifiers.count(std::string(core)), 1u) << core;
  }
}

TEST(PermissionTable, AdmitsEveryWindowKindToExactlyItsCommands) {
  for (const auto& window : kWindowCases) {
    SCOPED_TRACE("window \"" + window.label + "\"");
    int allowed_count = 0;
    for (const auto& [name, expected] : documented_commands()) {
      const bool allowed = (expected.windows & window.windows) != 0;
      allowed_count += allowed;
      EXPECT_EQ(check_permission(name, window.label, true),
                allowed ? PermissionCheck::allowed : PermissionCheck::not_allowed)
          << name;
    }
    const int documented_count = window.windows == kMain ? 26 : window.windows == kIndicator ? 3
                                                            : window.windows == kConsole   ? 26
                                                                                           : 0;
    EXPECT_EQ(allowed_count, documented_count);
  }
}

TEST(PermissionTable, GrantsListeningAndClosingToTheDocumentedWindows) {
  const struct {
    std::string label;
    bool listen;
    bool close;
  } cases[] = {
      {"main", true, true},
      {"indicator", true, false},
      {"technician", true, true},
      {kSessionUuid, true, true},
      {"session-notauuid", true, true},
      {"notices", false, false},
      {"border-window-1", false, false},
      {"border", false, false},
  };
  const auto expect = [](bool allowed) { return allowed ? PermissionCheck::allowed : PermissionCheck::not_allowed; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_permission(kListenPermission, c.label, true), expect(c.listen));
    EXPECT_EQ(check_permission(kUnlistenPermission, c.label, true), expect(c.listen));
    EXPECT_EQ(check_permission(kCloseWindowPermission, c.label, true), expect(c.close));
  }
}

TEST(PermissionTable, RefusesUnknownNamesAndForeignPages) {
  const struct {
    const char* name;
    const char* label;
    bool app_origin;
    PermissionCheck result;
  } cases[] = {
      {"get_view", "indicator", true, PermissionCheck::allowed},
      {"decide", "indicator", true, PermissionCheck::not_allowed},
      {"submit_code", "session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", true, PermissionCheck::not_allowed},
      {"auth_login", "main", true, PermissionCheck::not_allowed},
      // Names are compared byte for byte.
      {"Get_view", "main", true, PermissionCheck::not_found},
      {"GET_VIEW", "main", true, PermissionCheck::not_found},
      {"get_view ", "main", true, PermissionCheck::not_found},
      {" get_view", "main", true, PermissionCheck::not_found},
      {"", "main", true, PermissionCheck::not_found},
      {"no_such_command", "technician", true, PermissionCheck::not_found},
      // A page of another origin is refused whatever its window and call.
      {"get_view", "main", false, PermissionCheck::not_allowed},
      {"core:listen", "main", false, PermissionCheck::not_allowed},
      {"no_such_command", "main", false, PermissionCheck::not_allowed},
      // Window labels are compared as given.
      {"get_view", "Main", true, PermissionCheck::not_allowed},
      {"get_view", "main ", true, PermissionCheck::not_allowed},
      {"app_config", "Session-x", true, PermissionCheck::not_allowed},
      {"app_config", "session-", true, PermissionCheck::allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from \"" + c.label + "\"");
    EXPECT_EQ(check_permission(c.name, c.label, c.app_origin), c.result);
  }
  EXPECT_EQ(refusal_text(PermissionCheck::not_allowed), "not allowed");
  EXPECT_EQ(refusal_text(PermissionCheck::not_found), "not found");
  EXPECT_EQ(find_command("get_view "), nullptr);
  EXPECT_EQ(find_command("Get_view"), nullptr);
}

TEST(GlobMatch, StarMatchesAnyRunOfCharacters) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"main", "", false},
      {"session-*", "session-", true},
      {"session-*", "session-abc", true},
      {"session-*", "session", false},
      {"session-*", "xsession-abc", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*c", "abcbc", true},
      {"*-window-*", "border-window-1", true},
      {"**", "x", true},
      {"", "", true},
      {"", "x", false},
      // No other wildcards.
      {"?", "x", false},
      {"[a]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(WindowLabels, ConsoleWindowsAreTheTechnicianAndSessionsWithAUuid) {
  const struct {
    const char* label;
    bool console;
  } cases[] = {
      {"technician", true},
      {"session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", true},
      {"session-3F2B8C1E-9D4A-4E6B-8A1F-0C2D3E4F5A6B", true},
      {"session-00000000-0000-0000-0000-000000000000", true},
      {"session-notauuid", false},
      {"session-", false},
      {"session-3f2b8c1e9d4a4e6b8a1f0c2d3e4f5a6b", false},      // no hyphens
      {"session-{3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b}", false},  // braces
      {"session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6", false},    // one digit short
      {"session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b0", false},  // one digit long
      {"session-3f2b8c1e-9d4a-4e6b-8a1f_0c2d3e4f5a6b", false},
      {"session-3g2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", false},   // not hex
      {"Session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", false},
      {"technician ", false},
      {"Technician", false},
      {"main", false},
      {"indicator", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_console_window(c.label), c.console) << c.label;
}

TEST(WindowLabels, BorderLabelsAreTheFrameAndTheNumberedFrames) {
  EXPECT_TRUE(is_border_label("border"));
  EXPECT_TRUE(is_border_label("border-window-0"));
  EXPECT_TRUE(is_border_label("border-window-12"));
  EXPECT_TRUE(is_border_label("border-window-"));
  EXPECT_FALSE(is_border_label("borders"));
  EXPECT_FALSE(is_border_label("border-1"));
  EXPECT_FALSE(is_border_label("Border"));
  EXPECT_FALSE(is_border_label("main"));
}

}  // namespace
