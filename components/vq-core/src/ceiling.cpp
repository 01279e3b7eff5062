/*
 * Converts a ceiling between its struct and one line of text: a consent mode word followed by "1"
 * or "0" flags. Parsing splits the line at Unicode white space, then checks the number of tokens,
 * the mode and the flags before it builds a Ceiling; a failed check gives nullopt.
 */
#include "vq-core/ceiling.hpp"

#include <array>
#include <vector>

namespace vq::core {
namespace {

// Unicode white space as UTF-8 sequences besides the ASCII ones.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::array<std::string_view, 6> kWide{
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe3\x80\x80"};
  for (auto w : kWide)
    if (text.substr(i, w.size()) == w) return w.size();
  // U+2000..U+200A, U+202F, U+205F
  if (text.substr(i, 2) == "\xe2\x80" && i + 2 < text.size()) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xaf) return 3;
  }
  if (text.substr(i, 3) == "\xe2\x81\x9f") return 3;
  return 0;
}

// The pieces are views into `text`, which must outlive them. Runs of white space, also at either
// end, give no empty tokens.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    if (std::size_t w = white_space_at(text, i); w > 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::optional<bool> flag(std::string_view token) {
  if (token == "1") return true;
  if (token == "0") return false;
  return std::nullopt;
}

}  // namespace

std::uint8_t parse_consent_mode(std::string_view text) noexcept {
  if (text == "notify") return 0;
  if (text == "ask_if_present") return 1;
  if (text == "always_ask") return 2;
  // 255 stands for an unknown word; a caller has to rule it out before casting to ConsentMode.
  return 255;
}

std::string_view consent_mode_name(ConsentMode mode) noexcept {
  switch (mode) {
    case ConsentMode::notify: return "notify";
    case ConsentMode::ask_if_present: return "ask_if_present";
    case ConsentMode::always_ask: break;
  }
  // Also reached by a value outside the enum, which is thus named "always_ask".
  return "always_ask";
}

std::string format_ceiling(const Ceiling& c) {
  std::string out(consent_mode_name(c.consent_mode));
  for (bool f : {c.allow_view, c.allow_control, c.allow_secure_desktop}) out += f ? " 1" : " 0";
  // Written only when set, since parse_ceiling reads a missing fifth token as false.
  if (c.allow_file_transfer) out += " 1";
  return out;
}

std::optional<Ceiling> parse_ceiling(std::string_view text) {
  const auto t = tokens(text);
  if (t.size() < 3 || t.size() > 5) return std::nullopt;
  const auto mode = parse_consent_mode(t[0]);
  if (mode == 255) return std::nullopt;
  // Flags not given stay false: "notify 1 1" allows view and control, but neither secure desktop
  // nor file transfer.
  std::array<bool, 4> flags{};
  for (std::size_t i = 1; i < t.size(); ++i) {
    auto f = flag(t[i]);
    if (!f) return std::nullopt;
    flags[i - 1] = *f;
  }
  Ceiling c{static_cast<ConsentMode>(mode), flags[0], flags[1], flags[2], flags[3]};
  // The other rights depend on view, so "notify 0 1" is refused as a whole.
  if (!c.allow_view && (c.allow_control || c.allow_secure_desktop || c.allow_file_transfer)) return std::nullopt;
  return c;
}

}  // namespace vq::core
