// The permission rules the shell applies to every page call, kept apart from Qt so the
// app can check its own table against them.
#pragma once

#include <string_view>

#include "vq-shell/shell.hpp"

namespace vq::shell {

// '*' matches any run of characters (also none); every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

enum class CallCheck { allowed, not_allowed, not_found };

// The permission check made before a page's call reaches the app: a name without
// an entry is not found; a foreign page or a window no pattern admits is not allowed.
CallCheck check_call(const PermissionTable& table, std::string_view command,
                     std::string_view window, bool from_app_origin);
bool may_listen(const PermissionTable& table, std::string_view window, bool from_app_origin);
// Whether a page may close its own window (window.close()).
bool may_close(const PermissionTable& table, std::string_view window, bool from_app_origin);

// The shell's refusals as pages see them: "not found", "not allowed"; empty for allowed.
std::string_view refusal_text(CallCheck check);

}  // namespace vq::shell
