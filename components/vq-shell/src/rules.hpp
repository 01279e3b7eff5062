// Plain rules of the shell, kept apart from Qt so they can be checked alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vq-shell/permissions.hpp"
#include "vq-shell/shell.hpp"

namespace vq::shell {

// The app's own origin: the page scheme with host "localhost".
bool is_app_origin(std::string_view scheme, std::string_view host);

// "directive sources; directive sources", in directive-name order. Nothing when a
// directive or its sources would break the header line or the policy's syntax.
std::optional<std::string> policy_text(const std::map<std::string, std::string>& policy);

const EmbeddedFile* find_file(const EmbeddedContent& content, std::string_view path);
std::optional<std::string> decompress(const EmbeddedFile& file);
// Content type by file name; HTML pages get the policy with them.
std::string content_type(std::string_view path);

// A message for the log as one short line: its first `limit` characters, with backslashes and
// control characters escaped (\n, \t, \xNN, \u0085), and the whole message's size after a cut.
// What Qt says of a page's bridge messages can quote them whole, and a page may send megabytes.
std::string log_excerpt(std::string_view text, std::size_t limit);
inline constexpr std::size_t kLogExcerptCharacters = 300;

}  // namespace vq::shell
