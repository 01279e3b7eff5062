/*
 * Finds a ten-digit support code in given text or in the name of a program file. The bytes are
 * first made valid UTF-8, so the trimming and scanning that follow can step over whole characters.
 * The file-name route strips the product word, a copy number and separators, then hands the
 * remainder to the same parser as plain text. Failure at any step gives an empty result, and no
 * state is kept between calls.
 */
#include "vq-app/shell/support_code.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>

namespace vq::app::shell {
namespace {

// Must stay in lower case, because the file name is lowered before it is compared with this.
constexpr std::string_view kProductWord = "velmarquin";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at the start of s: the code point and its length, or
// nothing for an ill-formed sequence (shortest form, no surrogates, at most U+10FFFF).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is ill-formed; this also keeps the loop below within
  // bounds.
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 has a valid shape but decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, length};
}

// The text with every ill-formed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto decoded = decode_utf8(bytes)) {
      out.append(bytes.substr(0, decoded->second));
      bytes.remove_prefix(decoded->second);
    } else {
      out.append(kReplacement);
      // Only one byte is dropped, so a good character right after a bad byte survives: E2 followed
      // by "5" becomes U+FFFD and "5".
      bytes.remove_prefix(1);
    }
  }
  return out;
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character that ends s (valid UTF-8), or 0.
std::size_t white_space_at_end(std::string_view s) noexcept {
  // Steps back over continuation bytes to the lead byte, so a no-break space (C2 A0) is measured
  // as 2 bytes.
  std::size_t start = s.size();
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return 0;
  --start;
  const auto decoded = decode_utf8(s.substr(start));
  return decoded && is_white_space(decoded->first) ? s.size() - start : 0;
}

std::string_view trim_end(std::string_view s) noexcept {
  while (std::size_t n = white_space_at_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::optional<std::string> parse_support_code(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string_view rest = valid;
  // Leading white space; the end is trimmed the same way.
  while (!rest.empty()) {
    const auto decoded = decode_utf8(rest);
    if (!decoded || !is_white_space(decoded->first)) break;
    rest.remove_prefix(decoded->second);
  }
  rest = trim_end(rest);
  std::string digits;
  while (!rest.empty()) {
    const auto decoded = decode_utf8(rest);
    if (!decoded) return std::nullopt;
    const char32_t c = decoded->first;
    rest.remove_prefix(decoded->second);
    if (c >= U'0' && c <= U'9') {
      // An eleventh digit refuses the whole text instead of being cut off.
      if (digits.size() == 10) return std::nullopt;
      digits.push_back(static_cast<char>(c));
    } else if (c != U' ' && c != U'-' && c != U'_' && c != 0xA0) {
      return std::nullopt;
    }
  }
  if (digits.size() != 10) return std::nullopt;
  return digits;
}

// For example, "/tmp/Velmarquin-123-456-7890 (1).exe" is lowered, loses ".exe" and the product
// word, then " (1)" and the leading "-", and "123-456-7890" parses to "1234567890".
std::optional<std::string> support_code_from_file_name(std::string_view program_path) {
  const auto slash = program_path.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  if (file_name.empty()) return std::nullopt;

  std::string name = to_valid_utf8(file_name);
  // Only ASCII letters change, so the bytes of longer UTF-8 sequences stay intact.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = name;
  if (rest.ends_with(".exe")) rest.remove_suffix(4);
  if (!rest.starts_with(kProductWord)) return std::nullopt;
  rest = trim_end(rest.substr(kProductWord.size()));

  // A copy number the browser added: "(1)" to "(999)" at the very end.
  if (rest.ends_with(')')) {
    const auto open = rest.rfind('(');
    if (open != std::string_view::npos) {
      // The subtraction cannot wrap, since the closing bracket lies after the opening one: "(12)"
      // has size 4 and open 0, which leaves 2 characters.
      const std::string_view inside = rest.substr(open + 1, rest.size() - open - 2);
      // A longer number in brackets is not taken as a copy number. It stays in the text, where the
      // parser refuses the bracket.
      bool digits = !inside.empty() && inside.size() <= 3;
      for (char c : inside) digits = digits && c >= '0' && c <= '9';
      if (digits) rest = trim_end(rest.substr(0, open));
    }
  }
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_')) rest.remove_prefix(1);
  return parse_support_code(rest);
}

std::optional<std::string> own_program_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
  // treated as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace vq::app::shell
