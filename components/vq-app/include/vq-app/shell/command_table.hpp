// The app's commands and the per-window permission table the shell checks before a
// call reaches the dispatcher (the shell's rules: vq-shell/permissions.hpp).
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

}  // namespace vq::app::shell
