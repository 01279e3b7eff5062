/*
 * Holds the shell's decisions and text handling that need no Qt types. The permission checks
 * combine an origin flag supplied by the caller with glob patterns matched against a window's
 * label. Finding a file, unpacking it and naming its content type are the three steps the scheme
 * handler takes for a page request. Nothing here keeps changing state between calls, so the
 * functions can be called in any order.
 */
#include "rules.hpp"

#include <brotli/decode.h>

#include <cstdio>

#include "vq-core/printable_text.hpp"

namespace vq::shell {

// '*' stands for any run of characters, even an empty one, and is the only special character. With
// "ma*n" and "main-win", the first 'n' fits too early; text is left over, so the star takes more
// until the last 'n' ends both.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with backtracking to the last '*'.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
// An empty list matches nothing, so a command or table entry without patterns admits no window.
bool any_match(const std::vector<std::string>& patterns, std::string_view window) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, window)) return true;
  }
  return false;
}
}  // namespace

CallCheck check_call(const PermissionTable& table, std::string_view command,
                     std::string_view window, bool from_app_origin) {
  auto entry = table.commands.find(command);
  // Existence is tested first, so an unknown name gives not_found whatever the window or origin.
  if (entry == table.commands.end()) return CallCheck::not_found;
  if (!from_app_origin || !any_match(entry->second, window)) return CallCheck::not_allowed;
  return CallCheck::allowed;
}

bool may_listen(const PermissionTable& table, std::string_view window, bool from_app_origin) {
  return from_app_origin && any_match(table.listen_windows, window);
}

bool may_close(const PermissionTable& table, std::string_view window, bool from_app_origin) {
  return from_app_origin && any_match(table.close_windows, window);
}

// The views point at string literals and so end in a null byte, which invoke() relies on when it
// passes data() on. For allowed the view is empty.
std::string_view refusal_text(CallCheck check) {
  switch (check) {
    case CallCheck::not_found:
      return "not found";
    case CallCheck::not_allowed:
      return "not allowed";
    case CallCheck::allowed:
      break;
  }
  return {};
}

bool is_app_origin(std::string_view scheme, std::string_view host) {
  return scheme == kPageScheme && host == kPageHost;
}

std::optional<std::string> policy_text(const std::map<std::string, std::string>& policy) {
  auto clean = [](std::string_view s) {
    for (char c : s) {
      // ';' separates directives, ',' separates whole policies in a header, and a line break would
      // end the header line.
      if (c == ';' || c == ',' || c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
  };
  std::string text;
  for (const auto& [directive, sources] : policy) {
    if (directive.empty() || directive.find(' ') != std::string::npos || !clean(directive) ||
        !clean(sources)) {
      return std::nullopt;
    }
    if (!text.empty()) text += "; ";
    text += directive;
    // A directive may stand alone: {"default-src": "'self'", "sandbox": ""} gives "default-src
    // 'self'; sandbox".
    if (!sources.empty()) {
      text += ' ';
      text += sources;
    }
  }
  return text;
}

// Compares paths exactly, leading slash included. The result points into `content`, so it is valid
// only as long as that is.
const EmbeddedFile* find_file(const EmbeddedContent& content, std::string_view path) {
  for (const auto& file : content.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t size = out.size();
  auto* buffer = reinterpret_cast<std::uint8_t*>(out.data());
  // `size` goes in as the buffer's capacity and comes back as the bytes written, so output longer
  // or shorter than the recorded size is refused.
  if (BrotliDecoderDecompress(file.size, file.data, &size, buffer) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.original_size) {
    return std::nullopt;
  }
  return out;
}

std::string content_type(std::string_view path) {
  static const std::map<std::string_view, std::string_view> types = {
      {".html", "text/html"},           {".js", "text/javascript"},
      {".mjs", "text/javascript"},      {".css", "text/css"},
      {".json", "application/json"},    {".png", "image/png"},
      {".svg", "image/svg+xml"},        {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},         {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot in a folder name is no extension: in "/v1.2/readme" the dot is at 3 and the last slash
  // at 5.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto found = types.find(path.substr(dot));
  if (found == types.end()) return "application/octet-stream";
  std::string type(found->second);
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  return type;
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
  const std::string_view head = core::first_characters(text, limit);
  std::string out;
  out.reserve(head.size() + 32);
  char escaped[16];
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      // In UTF-8, U+0085 is the bytes c2 85; the second byte equals the code point, so it is
      // printed directly and then skipped.
      out += escaped;
    } else if (c == 0xc2 && i + 1 < head.size() && static_cast<unsigned char>(head[i + 1]) <= 0x9f) {
      // U+0080 to U+009F (the second byte of any two-byte sequence is at least 0x80)
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(head[i + 1]));
      out += escaped;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The cut is made by characters, but the size reported is in bytes.
  if (head.size() < text.size()) out += " ... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace vq::shell
