#include "clipboard_text.hpp"

#include "vq-clipboard/clipboard_access.hpp"

namespace vq::clipboard {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `i` and its length; an ill-formed sequence (overlong, surrogate, beyond
// U+10FFFF, cut short) counts as one replacement character per maximal bad prefix.
std::pair<char32_t, std::size_t> decode_one(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return {b, 1};
  std::size_t n = 0;
  char32_t cp = 0, min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  std::size_t k = 1;
  for (; k < n; ++k) {
    if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return {kReplacement, k};
    cp = cp << 6 | (s[i + k] & 0x3F);
    // Refuse at the second byte what can only end overlong, as a surrogate or too high.
    if (k == 1) {
      const char32_t top = cp << (6 * (n - 2));
      if (top < min || top > 0x10FFFF || (top >= 0xD800 && top <= 0xDFFF)) return {kReplacement, 1};
    }
  }
  return {cp, n};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// UTF-16 units, the terminating zero included, fit the read limit.
bool fits(std::size_t units) { return (units + 1) * 2 <= kTextReadLimitUtf16Bytes; }

}  // namespace

std::optional<std::string> text_from_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t units = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == 0) break;
    const auto [cp, length] = decode_one(bytes, i);
    i += length;
    units += cp >= 0x10000 ? 2 : 1;
    if (!fits(units)) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

std::optional<std::string> text_from_latin1(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t units = 0;
  for (const std::uint8_t b : bytes) {
    if (b == 0) break;
    if (!fits(++units)) return std::nullopt;
    append_utf8(out, b);
  }
  return out;
}

std::vector<std::uint8_t> latin1_from_utf8(std::string_view utf8) {
  const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
  std::vector<std::uint8_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, length] = decode_one(s, i);
    i += length;
    out.push_back(cp <= 0xFF ? std::uint8_t(cp) : std::uint8_t('?'));
  }
  return out;
}

}  // namespace vq::clipboard
