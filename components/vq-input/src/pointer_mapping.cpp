/*
 * Converts protocol input into X terms: positions to pixels, button numbers to X buttons, wheel
 * amounts to clicks and UTF-8 to typeable characters. Only the wheel keeps state between calls,
 * one remainder for each axis.
 */
#include "vq-input/pointer_mapping.hpp"

#include <algorithm>
#include <limits>

namespace vq::input {

namespace {

// Maps 0 to the first pixel and 65535 to the last, rounding to the nearest. With start 1920 and
// size 1920, 32768 gives 1920 + 960 = 2880. Size 0 gives the start itself.
std::int32_t land(std::uint16_t at, std::int32_t start, std::uint32_t size) {
  const std::int64_t span = size == 0 ? 0 : std::int64_t(size) - 1;
  const std::int64_t p = std::int64_t(start) + (std::int64_t(at) * span + 32767) / 65535;
  return std::int32_t(std::clamp<std::int64_t>(p, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

constexpr std::int64_t kNotch = 120;

// Whole notches of the amount left over plus this turn; a turn the other way starts afresh.
int notches(std::int64_t& rest, std::int32_t amount) {
  if (amount == 0) return 0;
  if ((rest < 0 && amount > 0) || (rest > 0 && amount < 0)) rest = 0;
  rest += amount;
  const std::int64_t n = rest / kNotch;  // toward zero
  rest -= n * kNotch;
  // Notches beyond the limit are lost, since `rest` has already been reduced by all of them.
  return int(std::clamp<std::int64_t>(n, -WheelClicks::kMaxClicks, WheelClicks::kMaxClicks));
}

}  // namespace

Pixel landing_pixel(std::uint16_t x, std::uint16_t y, const DisplayRect& target) {
  return {land(x, target.left, target.width), land(y, target.top, target.height)};
}

std::uint8_t x_button(std::uint32_t button) {
  switch (button) {
    case 1: return 1;  // left
    case 2: return 3;  // right
    case 3: return 2;  // middle
    case 4: return 8;  // back
    case 5: return 9;  // forward
    default: return 0;
  }
}

// Inverts the pointer map: with {3, 2, 1}, logical button 1 is found at index 2 and gives physical
// button 3. A button not in the map is returned unchanged.
std::uint8_t physical_button(std::uint8_t logical, std::span<const std::uint8_t> map) {
  for (std::size_t i = 0; i < map.size() && i < 255; ++i)
    if (map[i] == logical) return std::uint8_t(i + 1);
  return logical;
}

std::vector<std::uint8_t> WheelClicks::turn(std::int32_t dx, std::int32_t dy) {
  std::vector<std::uint8_t> out;
  const int v = notches(rest_y_, dy);
  out.insert(out.end(), std::size_t(v < 0 ? -v : v), v < 0 ? 4 : 5);
  const int h = notches(rest_x_, dx);
  out.insert(out.end(), std::size_t(h < 0 ? -h : h), h < 0 ? 6 : 7);
  return out;
}

std::u32string typed_characters(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < utf8.size()) {
    const unsigned char b = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, least = 0x10000;
    } else {
      ++i;  // a stray continuation byte or an invalid lead byte
      continue;
    }
    bool valid = i + len <= utf8.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80)
        valid = false;
      else
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms fail on `least`: C0 80 decodes to 0, below 0x80. Only one byte is skipped, so
    // a valid character right after a broken lead byte is still found.
    if (!valid || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      continue;
    }
    i += len;
    // Control characters, line breaks and tabs among them, are dropped.
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    out.push_back(cp);
  }
  return out;
}

}  // namespace vq::input
