// The file-name rules of received and sent files. Lengths count Unicode scalar values.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "vq-core/receive_folder.hpp"
#include "utf8_text.hpp"

namespace vq::core {

namespace {

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
std::size_t utf8_length(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text) n += utf8_length(c);
  return n;
}

// The longest start of `text` that fits `bytes` UTF-8 bytes.
std::u32string_view first_bytes(std::u32string_view text, std::size_t bytes) {
  std::size_t used = 0, count = 0;
  for (char32_t c : text) {
    if (used + utf8_length(c) > bytes) break;
    used += utf8_length(c);
    ++count;
  }
  return text.substr(0, count);
}

// Control, format and invisible characters that a name loses.
constexpr Range kDropped[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x3164, 0x3164},
    {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0x0600, 0x0605}, {0x180B, 0x180F}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x206F}, {0xFE00, 0xFE0F}, {0xFFF9, 0xFFFB}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

// Characters that stand for a space.
constexpr Range kSpaces[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x2800, 0x2800}, {0x3000, 0x3000},
};

bool replaced_by_underscore(char32_t c) {
  return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

// Leading spaces and dots (a leading dot would hide the file) and trailing dots and spaces go;
// "file" when nothing is left.
std::u32string trim_file_name(std::u32string_view name) {
  std::size_t begin = 0;
  while (begin < name.size() && (name[begin] == U' ' || name[begin] == U'.')) ++begin;
  std::size_t end = name.size();
  while (end > begin && (name[end - 1] == U'.' || name[end - 1] == U' ')) --end;
  if (begin == end) return U"file";
  return std::u32string(name.substr(begin, end - begin));
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

bool equal_ignoring_ascii_case(std::u32string_view a, std::u32string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Windows device names (with the superscript digits Windows also takes).
bool is_reserved_device_name(std::u32string_view base) {
  static constexpr std::u32string_view kPlain[] = {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
  for (auto r : kPlain)
    if (equal_ignoring_ascii_case(base, r)) return true;
  if (base.size() != 4) return false;
  const auto prefix = base.substr(0, 3);
  if (!equal_ignoring_ascii_case(prefix, U"COM") && !equal_ignoring_ascii_case(prefix, U"LPT")) return false;
  const char32_t d = base[3];
  return (d >= U'0' && d <= U'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
}

// Cuts a name longer than `limit` (measured by `measure`) to it, keeping an extension of at most
// 16 characters; `take` gives the longest start of a text within a measure.
template <class Measure, class Take>
std::u32string shorten(std::u32string name, std::size_t limit, Measure measure, Take take) {
  if (measure(std::u32string_view(name)) <= limit) return name;
  const auto dot = name.rfind(U'.');
  if (dot != std::u32string::npos && dot != 0) {
    const std::u32string_view ext = std::u32string_view(name).substr(dot + 1);
    const std::size_t ext_size = measure(ext);
    if (!ext.empty() && ext.size() <= 16 && ext_size + 1 < limit) {
      std::u32string out(take(std::u32string_view(name).substr(0, dot), limit - 1 - ext_size));
      out.push_back(U'.');
      out.append(ext);
      return out;
    }
  }
  return std::u32string(take(std::u32string_view(name), limit));
}

constexpr std::u32string_view kPartSuffix = U".vqpart";

bool ends_with_part_suffix(std::u32string_view name) {
  return name.size() >= kPartSuffix.size() &&
         equal_ignoring_ascii_case(name.substr(name.size() - kPartSuffix.size()), kPartSuffix);
}

// Program extensions: those of Windows, then what runs on Linux (shell scripts, desktop entries,
// self-running archives and installer packages, scripts of common interpreters, shared objects).
constexpr std::string_view kProgramExtensions[] = {
    "exe", "msi", "msix", "msixbundle", "appx", "appxbundle", "appinstaller", "application", "appref-ms",
    "msp", "mst", "bat", "cmd", "com", "ps1", "psm1", "psd1", "ps1xml", "vb", "vbs", "vbe", "js", "jse",
    "ws", "wsf", "wsh", "wsc", "sct", "hta", "scr", "pif", "lnk", "url", "scf", "settingcontent-ms",
    "library-ms", "search-ms", "reg", "inf", "cpl", "msc", "chm", "dll", "ocx", "sys", "drv", "xll", "jar",
    "diagcab", "zip", "7z", "rar", "cab", "iso", "img", "vhd", "vhdx",
    // Linux
    "sh", "bash", "zsh", "ksh", "csh", "fish", "desktop", "appimage", "run", "bin", "deb", "rpm", "snap",
    "flatpak", "flatpakref", "py", "pl", "rb", "so",
};

}  // namespace

std::string clean_file_name(std::string_view name) {
  const std::u32string text = decode_utf8(name);
  // 1. Only the last component of a path.
  const auto slash = text.find_last_of(U"/\\");
  const std::u32string_view last = slash == std::u32string::npos ? std::u32string_view(text)
                                                                  : std::u32string_view(text).substr(slash + 1);
  // 2. Character by character.
  std::u32string built;
  built.reserve(last.size());
  for (char32_t c : last) {
    if (in(kDropped, c)) continue;
    if (replaced_by_underscore(c)) {
      built.push_back(U'_');
    } else if (in(kSpaces, c)) {
      if (built.empty() || built.back() != U' ') built.push_back(U' ');
    } else {
      built.push_back(c);
    }
  }
  // 3.
  std::u32string cleaned = trim_file_name(built);
  // 4. A device name before the first dot gets a "_" in front.
  std::u32string_view base = std::u32string_view(cleaned).substr(0, cleaned.find(U'.'));
  while (!base.empty() && base.back() == U' ') base.remove_suffix(1);
  if (is_reserved_device_name(base)) cleaned.insert(cleaned.begin(), U'_');
  // 5. At most 200 characters, then at most 249 bytes, the extension kept where it can be.
  cleaned = shorten(
      std::move(cleaned), kMaxCleanNameChars, [](std::u32string_view t) { return t.size(); },
      [](std::u32string_view t, std::size_t n) { return t.substr(0, n); });
  cleaned = shorten(
      std::move(cleaned), kMaxCleanNameBytes, [](std::u32string_view t) { return utf8_length(t); },
      [](std::u32string_view t, std::size_t n) { return first_bytes(t, n); });
  // 6.
  cleaned = trim_file_name(cleaned);
  // 7. A name ending in our part-file suffix would be taken for a part file left behind.
  if (ends_with_part_suffix(cleaned)) cleaned[cleaned.size() - kPartSuffix.size()] = U'_';
  return encode_utf8(cleaned);
}

std::pair<std::string, std::string> split_file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

bool is_program_name(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::string_view candidate : kProgramExtensions) {
    if (candidate.size() != ext.size()) continue;
    if (std::equal(ext.begin(), ext.end(), candidate.begin(), [&](char a, char b) { return lower(a) == b; }))
      return true;
  }
  return false;
}

}  // namespace vq::core
