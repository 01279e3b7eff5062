#include "vq-core/display_text.hpp"

#include <algorithm>
#include <iterator>

#include "utf8_text.hpp"

namespace vq::core {

namespace {

constexpr Range kInvisible[] = {
    {0x0000, 0x0008}, {0x000E, 0x001F}, {0x007F, 0x0084}, {0x0086, 0x009F}, {0x00AD, 0x00AD},
    {0x034F, 0x034F}, {0x061C, 0x061C}, {0x0600, 0x0605}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x206F}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

// Letters that draw nothing (the Hangul and Khitan fillers, the Braille blank): a name made of
// them looks empty, so they count as spaces.
constexpr Range kBlanks[] = {
    {0x115F, 0x1160}, {0x2800, 0x2800}, {0x3164, 0x3164}, {0xFFA0, 0xFFA0}, {0x16FE4, 0x16FE4},
};

// Tab, line breaks and the wide, narrow and ideographic spaces: each shows as one space.
constexpr Range kSpaces[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

bool is_invisible_character(char32_t c) noexcept { return in(kInvisible, c); }

std::string display_name(std::string_view text, std::size_t max_chars) {
  std::u32string out;
  out.reserve(std::min(text.size(), max_chars * 2));
  int marks = 0;
  bool dropped = false;  // something invisible went since the last character kept
  for (char32_t c : decode_utf8(text)) {
    if (is_invisible_character(c)) {
      dropped = true;
      continue;
    }
    if (in(kSpaces, c) || in(kBlanks, c)) {
      if (!out.empty() && out.back() != U' ') out.push_back(U' ');
      marks = 0;
      dropped = false;
      continue;
    }
    if (combining(c)) {
      if (out.empty() || ++marks > 2) continue;
    } else {
      marks = 0;
    }
    if (dropped && !out.empty() && out.back() != U' ') out.push_back(U'\uFFFD');
    dropped = false;
    out.push_back(c);
    // Nothing past what could still be shown is kept (a name may be very long).
    if (out.size() > max_chars + 1) break;
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  if (max_chars > 0 && out.size() > max_chars) {
    out.resize(max_chars - 1);
    while (!out.empty() && (out.back() == U' ' || combining(out.back()))) out.pop_back();
    out.push_back(U'\u2026');
  }
  return encode_utf8(out);
}

std::string display_name_or(std::string_view text, std::string_view fallback, std::size_t max_chars) {
  auto shown = display_name(text, max_chars);
  return shown.empty() ? std::string(fallback) : shown;
}

}  // namespace vq::core
