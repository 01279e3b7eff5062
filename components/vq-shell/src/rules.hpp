// Plain rules of the shell, kept apart from Qt so they can be checked alone.
#pragma once

#include <map>
#include <optional>
#include <string>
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

// The app's own origin: the page scheme with host "localhost".
bool is_app_origin(std::string_view scheme, std::string_view host);

// "directive sources; directive sources", in directive-name order. Nothing when a
// directive or its sources would break the header line or the policy's syntax.
std::optional<std::string> policy_text(const std::map<std::string, std::string>& policy);

const EmbeddedFile* find_file(const EmbeddedContent& content, std::string_view path);
std::optional<std::string> decompress(const EmbeddedFile& file);
// Content type by file name; HTML pages get the policy with them.
std::string content_type(std::string_view path);

}  // namespace vq::shell
