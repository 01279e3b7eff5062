/*
 * Holds the fixed list of commands the pages may call, with each one's arguments, the windows it
 * is open to, how it runs and what payload it takes. The permission table is derived from that
 * list at compile time, with three window permissions added, so a command and its permission
 * cannot drift apart. Lookups by name use a binary search and therefore depend on the list's
 * order, which is checked during compilation.
 */
#include "vq-app/shell/command_table.hpp"

#include <algorithm>
#include <array>

namespace vq::app::shell {
namespace {

// Window patterns.
constexpr std::string_view kMain[] = {"main"};
constexpr std::string_view kIndicator[] = {"indicator"};
constexpr std::string_view kMainAndIndicator[] = {"main", "indicator"};
// The session entry is a pattern, since session windows carry their session's id after the prefix.
constexpr std::string_view kConsole[] = {"technician", "session-*"};
constexpr std::string_view kListeners[] = {"main", "indicator", "technician", "session-*"};
// Same as the listeners but without the indicator, which may listen for events yet has no
// permission to close a window.
constexpr std::string_view kClosers[] = {"main", "technician", "session-*"};

// Argument lists.
constexpr std::span<const std::string_view> kNone{};
// Argument names are spelled as the page sends them, in camel case; the command bodies look them
// up by the same text, so a rename has to be made on both sides.
constexpr std::string_view kAuthLogin[] = {"email", "password", "organizationId"};
constexpr std::string_view kAuthLoginMfa[] = {"mfaToken", "code", "recoveryCode"};
constexpr std::string_view kEmail[] = {"email"};
constexpr std::string_view kAuthSsoConfirm[] = {"confirmToken", "password"};
constexpr std::string_view kDecide[] = {"participantId", "allow", "control"};
constexpr std::string_view kRequestChoice[] = {"participantId", "control"};
constexpr std::string_view kFileAnswer[] = {"key", "save"};
constexpr std::string_view kKey[] = {"key"};
constexpr std::string_view kTo[] = {"to"};
constexpr std::string_view kFolded[] = {"folded"};
constexpr std::string_view kAllow[] = {"allow"};
constexpr std::string_view kOn[] = {"on"};
constexpr std::string_view kAlert[] = {"alert"};
constexpr std::string_view kDoc[] = {"doc"};
constexpr std::string_view kSessionId[] = {"sessionId"};
constexpr std::string_view kNumber[] = {"number"};
constexpr std::string_view kByAllow[] = {"by", "allow"};
constexpr std::string_view kId[] = {"id"};
constexpr std::string_view kExtension[] = {"extension"};
constexpr std::string_view kReportAndEnd[] = {"reason", "note", "share"};
constexpr std::string_view kParticipantId[] = {"participantId"};
// typedForMs (optional): how long ago the line's writing began, for the refusal of a line the
// technician's input may have written into.
constexpr std::string_view kChatLine[] = {"text", "typedForMs"};
constexpr std::string_view kSomeoneAsked[] = {"someoneAsked"};
constexpr std::string_view kCode[] = {"code"};
constexpr std::string_view kThisComputerAdd[] = {"organizationId", "ceiling"};

// Builds the common kind of row: run as a task, with a JSON payload and an empty last field. Rows
// that differ in any of these, such as fold_indicator or recording_write, are written out in full.
constexpr CommandInfo task(std::string_view name, std::span<const std::string_view> arguments,
                           std::span<const std::string_view> windows) {
  return CommandInfo{name, arguments, windows, Runs::task, PayloadKind::json, {}};
}

// Keep the rows in byte order of their names, as find_command searches by halves. An underscore
// sorts before a lower-case letter, so "recording_write" comes before "recordings_folder", and a
// name comes before its own extensions, as "auth_login" before "auth_login_mfa".
constexpr CommandInfo kCommands[] = {
    task("app_config", kNone, kConsole),
    task("apply_update", kNone, kConsole),
    task("auth_login", kAuthLogin, kConsole),
    task("auth_login_mfa", kAuthLoginMfa, kConsole),
    task("auth_logout", kNone, kConsole),
    task("auth_refresh", kNone, kConsole),
    task("auth_sso", kEmail, kConsole),
    task("auth_sso_confirm", kAuthSsoConfirm, kConsole),
    task("auth_sso_lookup", kEmail, kConsole),
    task("decide", kDecide, kMain),
    task("end_session", kNone, kMainAndIndicator),
    task("file_answer", kFileAnswer, kMain),
    task("file_cancel", kKey, kMain),
    task("file_open_folder", kNone, kMain),
    task("file_send", kTo, kMain),
    CommandInfo{"fold_indicator", kFolded, kIndicator, Runs::inline_arm, PayloadKind::json, {}},
    task("get_help", kNone, kMain),
    task("get_view", kNone, kMainAndIndicator),
    task("give_help", kNone, kMain),
    task("guest_answer", kAllow, kMain),
    CommandInfo{"keyboard_capture", kOn, kConsole, Runs::inline_arm, PayloadKind::json, {}},
    task("notify", kAlert, kConsole),
    task("open_legal", kDoc, kConsole),
    task("open_notices", kNone, kMain),
    task("open_privacy", kNone, kMain),
    task("open_session", kSessionId, kConsole),
    task("open_this_computer", kNone, kMain),
    task("pick_number", kNumber, kMain),
    task("recording_answer", kByAllow, kMain),
    task("recording_close", kId, kConsole),
    task("recording_create", kExtension, kConsole),
    task("recording_discard", kId, kConsole),
    CommandInfo{"recording_write", kNone, kConsole, Runs::task, PayloadKind::raw_body, "vq-recording"},
    task("recordings_folder", kNone, kConsole),
    task("recordings_folder_choose", kNone, kConsole),
    task("recordings_folder_forget", kNone, kConsole),
    task("report_and_end", kReportAndEnd, kMain),
    task("request_choice", kRequestChoice, kMain),
    task("restrict", kParticipantId, kMain),
    task("send_chat", kChatLine, kMain),
    task("share_answer", kSomeoneAsked, kMain),
    task("share_clipboard", kOn, kMain),
    task("share_screen", kNone, kMain),
    task("sound_answer", kByAllow, kMain),
    task("stop_recording", kNone, kMain),
    task("stop_sound", kNone, kMain),
    task("submit_code", kCode, kMain),
    task("this_computer_add", kThisComputerAdd, kConsole),
    task("this_computer_offered", kNone, kMain),
    task("this_computer_prepare", kNone, kConsole),
    task("this_computer_startup_settings", kNone, kConsole),
    task("this_computer_status", kNone, kConsole),
    task("this_computer_stop", kNone, kConsole),
    task("update_ready", kNone, kConsole),
};
constexpr std::size_t kCommandCount = std::size(kCommands);
// Adding or removing a command fails to compile until this number, and the 57 further down, are
// changed with it.
static_assert(kCommandCount == 54);
// A row out of place stops the build here; otherwise the binary search could miss commands that
// are in the table.
static_assert(std::is_sorted(std::begin(kCommands), std::end(kCommands),
                             [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; }));

// Copies each command's name and windows, then fills the last three slots, indexes 54 to 56, with
// permissions that have no command row. The entries refer to the static arrays above and own
// nothing. The result follows the commands' order only up to those three, so it is not sorted as a
// whole.
constexpr std::array<PermissionEntry, kCommandCount + 3> make_permission_table() {
  std::array<PermissionEntry, kCommandCount + 3> table{};
  for (std::size_t i = 0; i < kCommandCount; ++i) table[i] = PermissionEntry{kCommands[i].name, kCommands[i].windows};
  table[kCommandCount] = PermissionEntry{kListenPermission, kListeners};
  table[kCommandCount + 1] = PermissionEntry{kUnlistenPermission, kListeners};
  table[kCommandCount + 2] = PermissionEntry{kCloseWindowPermission, kClosers};
  return table;
}
constexpr auto kPermissions = make_permission_table();
// The 54 commands and the 3 window permissions.
static_assert(kPermissions.size() == 57);

}  // namespace

std::span<const CommandInfo> command_table() noexcept { return kCommands; }

// Returns null for an unknown name. The lower bound is only the first name not less than the one
// asked for: "open" lands on "open_legal", so the names must still be compared, and a name after
// the last row lands on the end, which must not be read.
const CommandInfo* find_command(std::string_view name) noexcept {
  const auto* it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                                    [](const CommandInfo& c, std::string_view n) { return c.name < n; });
  return it != std::end(kCommands) && it->name == name ? it : nullptr;
}

// The span covers static storage, so callers may keep it for as long as the program runs.
std::span<const PermissionEntry> permission_table() noexcept { return kPermissions; }

}  // namespace vq::app::shell
