// The app's commands and the per-window permission table the shell checks before a
// call reaches the dispatcher.
#pragma once

#include <span>
#include <string_view>

namespace vq::app::shell {

// How a command runs: as its own task on the async run time, or to completion inside
// the dispatcher.
enum class Runs { task, inline_arm };

// What a command's payload is: a JSON object of arguments, or a raw byte body with
// request headers (recording_write).
enum class PayloadKind { json, raw_body };

struct CommandInfo {
  std::string_view name;
  std::span<const std::string_view> arguments;  // the JSON keys it decodes (camelCase)
  std::span<const std::string_view> windows;    // glob patterns over window labels
  Runs runs = Runs::task;
  PayloadKind payload = PayloadKind::json;
  std::string_view header;  // the request header a raw body comes with
};

// The 53 app commands, sorted by name.
std::span<const CommandInfo> command_table() noexcept;
// The command of exactly this name (byte-wise, case-sensitive), or nullptr.
const CommandInfo* find_command(std::string_view name) noexcept;

// The shell's own permissions granted with the app's capability.
inline constexpr std::string_view kListenPermission = "core:listen";
inline constexpr std::string_view kUnlistenPermission = "core:unlisten";
inline constexpr std::string_view kCloseWindowPermission = "core:close-window";

// One entry of the permission table: the windows that may use the permission. Every
// entry admits the app's own pages only (no remote origin) and carries no scope.
struct PermissionEntry {
  std::string_view identifier;  // a command name or one of the shell's permissions
  std::span<const std::string_view> windows;
  bool app_content_only = true;
};

// The 56 entries: the 53 commands, then listen, unlisten and close-window.
std::span<const PermissionEntry> permission_table() noexcept;

// "*" matches any run of characters (also none); every other character itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

enum class PermissionCheck { allowed, not_allowed, not_found };

// The shell's check of a call: a page from another origin is refused whatever it
// calls; a name without an entry is not found; otherwise the calling window's label
// must match one of the entry's patterns.
PermissionCheck check_permission(std::string_view identifier, std::string_view window_label,
                                 bool from_app_origin) noexcept;

// The shell's refusal texts: "not allowed", "not found"; empty for allowed.
std::string_view refusal_text(PermissionCheck check) noexcept;

}  // namespace vq::app::shell
