/*
 * Turns a JSON branding object into a checked Branding value. parse_branding() insists on a valid
 * name and domain, while a bad accent, logo or welcome text is just left unset. Text passes
 * through a strict UTF-8 decoder and character filters, and a logo passes from its data URL
 * through base64 decoding to a header check for PNG or JPEG. The functions share no state, and the
 * checkers report bad input through false or an empty optional.
 */
#include "vq-signal/branding.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace vq::signal {
namespace {

using Json = nlohmann::ordered_json;

// Decodes the next scalar value of valid UTF-8; nothing on a malformed sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  // The caller must ensure pos < text.size(). On success pos moves past the sequence; on failure
  // it stays where it was.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) { len = 1; cp = b0; }
  else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return std::nullopt;
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. It rejects overlong forms: C0 80
  // decodes to 0, below the 0x80 required of two bytes. Surrogates and values above 0x10FFFF are
  // refused as well.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

// Matches control characters and code points that are invisible or alter text direction, with both
// bounds inclusive. The zero width joiner (200D) and variation selectors (FE00 to FE0F) are among
// them, so emoji sequences built with those fail.
bool forbidden(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range ranges[] = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F},
      {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

int hex_digit_lower(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Big-endian read without a bounds check; the caller must know that at + 3 is inside b.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 1])};
}
// Logo sides are limited to 16 to 512 pixels, both ends included.
bool side_ok(std::uint32_t v) { return v >= 16 && v <= 512; }

// Uppercase and non-ASCII letters are refused, not converted, so an internationalized name has to
// arrive in its ASCII form.
bool domain_ok(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

std::optional<std::string> logo_from(const std::string& text) {
  static constexpr std::string_view png_prefix = "data:image/png;base64,";
  static constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
  bool is_png = false;
  std::string_view payload;
  if (text.size() >= png_prefix.size() && text.starts_with(png_prefix)) {
    is_png = true;
    payload = std::string_view(text).substr(png_prefix.size());
  } else if (text.size() > png_prefix.size() && text.starts_with(jpeg_prefix)) {
    payload = std::string_view(text).substr(jpeg_prefix.size());
  } else {
    return std::nullopt;
  }
  // The limit counts base64 characters and is applied before decoding; 65536 of them stand for at
  // most 49152 bytes.
  if (payload.size() > 65536) return std::nullopt;
  auto bytes = decode_base64_strict(payload);
  if (!bytes) return std::nullopt;
  const bool ok = is_png ? png_logo_acceptable(*bytes) : jpeg_logo_acceptable(*bytes);
  if (!ok) return std::nullopt;
  // Returns the original data URL, not the decoded bytes, which serve only for the check.
  return text;
}

}  // namespace

// max_chars counts code points, not bytes. Empty text fails, and so does a third combining mark in
// a row, while two on one base character pass.
bool is_safe_display_text(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  int combining_run = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_scalar(text, pos);
    if (!c || forbidden(*c)) return false;
    if (++count > max_chars) return false;
    combining_run = combining(*c) ? combining_run + 1 : 0;
    if (combining_run >= 3) return false;
  }
  return count >= 1;
}

// Picks white or black text, whichever contrasts more with the accent, using the WCAG relative
// luminance formula. Only "#" plus six lowercase hex digits is accepted. For "#0000ff" the
// luminance is 0.0722, so white scores 1.05 / 0.1222 = 8.6 and black 0.1222 / 0.05 = 2.4, giving
// "#ffffff". A tie goes to white.
std::optional<std::string> accent_text_for(std::string_view accent) {
  if (accent.size() != 7 || accent[0] != '#') return std::nullopt;
  double channel[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit_lower(accent[1 + 2 * i]);
    const int lo = hex_digit_lower(accent[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const double s = (hi * 16 + lo) / 255.0;
    // Undoes the sRGB gamma curve, since the luminance weights apply to linear channel values.
    channel[i] = s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  }
  const double l = 0.2126 * channel[0] + 0.7152 * channel[1] + 0.0722 * channel[2];
  const double against_white = 1.05 / (l + 0.05);
  const double against_black = (l + 0.05) / 0.05;
  return std::string(against_white >= against_black ? "#ffffff" : "#000000");
}

// Accepts one spelling for each byte string: no whitespace, no missing padding, no stray low bits.
// "TQ==" gives n = 0x4D0000 and decodes to "M", while "TR==" gives 0x4D1000 and is refused. Empty
// input decodes to an empty string.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A data character after "=" is refused, as in "TQ=A".
      if (pad) return std::nullopt;
      const auto at = alphabet.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      v[k] = static_cast<int>(at);
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical: the bits below the last byte must be zero.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Reads the size from the IHDR chunk, which must come first, then walks the following chunks to
// refuse animated PNGs. Pixel data is not decoded.
bool png_logo_acceptable(std::string_view b) {
  static constexpr unsigned char signature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                                0x00, 0x00, 0x00, 0x0D, 'I', 'H', 'D', 'R'};
  if (b.size() < 24) return false;
  for (std::size_t i = 0; i < sizeof signature; ++i)
    if (static_cast<unsigned char>(b[i]) != signature[i]) return false;
  const std::uint32_t width = be32(b, 16);
  const std::uint32_t height = be32(b, 20);
  // First chunk after IHDR: 8 signature bytes, 4 length, 4 type, 13 data and 4 CRC make 33.
  std::uint64_t pos = 33;
  // Testing pos <= b.size() first keeps the unsigned subtraction from wrapping when a chunk length
  // points past the end.
  while (pos <= b.size() && b.size() - pos >= 8) {
    const std::string_view type = b.substr(pos + 4, 4);
    // In an animated PNG, acTL comes before the first IDAT, so the walk can stop here.
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL") return false;
    // The length field covers the data only; 12 adds length, type and CRC. With 64-bit arithmetic
    // even the largest 32-bit length cannot wrap pos.
    pos += 12 + std::uint64_t{be32(b, pos)};
  }
  return side_ok(width) && side_ok(height);
}

// Walks the marker segments until a frame header gives the image size. Reaching the scan data, the
// end marker or the end of input before that means refusal.
bool jpeg_logo_acceptable(std::string_view b) {
  if (b.size() < 6 || static_cast<unsigned char>(b[0]) != 0xFF ||
      static_cast<unsigned char>(b[1]) != 0xD8)
    return false;
  std::size_t pos = 2;
  while (b.size() - pos > 3) {
    if (static_cast<unsigned char>(b[pos]) != 0xFF) return false;
    const auto m = static_cast<unsigned char>(b[pos + 1]);
    // Extra FF bytes may pad the space before a marker, so step one byte and look again.
    if (m == 0xFF) {
      // Moving by one keeps the last FF as the possible start of the real marker.
      pos += 1;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      // These markers stand alone and have no length field.
      pos += 2;
    } else if (m == 0xD9 || m == 0xDA) {
      return false;
    } else {
      if (b.size() - pos < 4) return false;
      const std::uint32_t n = be16(b, pos + 2);
      // The segment length includes its own two bytes, so less than 2 is invalid. The second test
      // keeps pos within b.
      if (n < 2 || pos + 2 + n > b.size()) return false;
      // Frame headers use C0 to CF, except C4, C8 and CC, which have other meanings.
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        // Seven bytes cover length, precision, height and width, so the reads up to pos + 8 stay
        // inside the segment checked above.
        if (n < 7) return false;
        const std::uint32_t height = be16(b, pos + 5);
        const std::uint32_t width = be16(b, pos + 7);
        return side_ok(width) && side_ok(height);
      }
      pos += 2 + n;
    }
  }
  return false;
}

std::optional<Branding> parse_branding(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Branding out;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  out.name = name->get<std::string>();
  if (!is_safe_display_text(out.name, 40)) return std::nullopt;
  const auto domain = value.find("domain");
  if (domain == value.end() || !domain->is_string()) return std::nullopt;
  out.domain = domain->get<std::string>();
  if (!domain_ok(out.domain)) return std::nullopt;

  const auto accent = value.find("accent");
  const auto accent_text = value.find("accentText");
  if (accent != value.end() && accent->is_string() && accent_text != value.end() &&
      accent_text->is_string()) {
    const auto a = accent->get<std::string>();
    const auto expected = accent_text_for(a);
    // The sender's text color is kept only if it equals the computed one; on a mismatch the whole
    // accent is dropped.
    if (expected && accent_text->get<std::string>() == *expected) out.accent = Accent{a, *expected};
  }
  if (const auto logo = value.find("logo"); logo != value.end() && logo->is_string())
    out.logo = logo_from(logo->get<std::string>());
  if (const auto welcome = value.find("welcome"); welcome != value.end() && welcome->is_string()) {
    auto text = welcome->get<std::string>();
    if (is_safe_display_text(text, 160)) out.welcome = std::move(text);
  }
  return out;
}

}  // namespace vq::signal
