// The portable arithmetic of injection: where a display-relative position lands, which X button a
// technician's button is, wheel units as wheel clicks, and which characters of a text are typed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-input/input_injector.hpp"

namespace vq::input {

struct Pixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Pixel&) const = default;
};

// The pixel of the target display that a position of 0..65535 each way lands on:
// left + (x * (width - 1) + 32767) / 65535, likewise y (a width of 0 counts as 1).
Pixel landing_pixel(std::uint16_t x, std::uint16_t y, const DisplayRect& target);

// The X button meant by a technician's button: left 1, middle 2, right 3, back 8, forward 9;
// 0 for any other number.
std::uint8_t x_button(std::uint32_t button);

// The physical button to press for a logical one under the pointer mapping (`map[i]` is the
// logical button of physical button i + 1): with the buttons swapped for a left hand, the
// technician's left button still arrives as the logical left button. A logical button that no
// physical button gives is sent as itself.
std::uint8_t physical_button(std::uint8_t logical, std::span<const std::uint8_t> map);

// X wheel clicks: buttons 4 (up), 5 (down), 6 (left), 7 (right), one per 120 wheel units.
// Smaller amounts (fine-grained wheels) add up until they make a click; a turn the other way
// drops what was left over.
class WheelClicks {
 public:
  // At most kMaxClicks clicks come out of one turn; the rest of a larger amount is dropped.
  static constexpr int kMaxClicks = 30;
  // The clicks for one wheel step: vertical first, then horizontal.
  std::vector<std::uint8_t> turn(std::int32_t dx, std::int32_t dy);

 private:
  std::int64_t rest_x_ = 0;
  std::int64_t rest_y_ = 0;
};

// The characters of UTF-8 text that are typed: every Unicode scalar value except the control
// characters below 32 and from 127 to 159. Bytes that are not valid UTF-8 are skipped.
std::u32string typed_characters(std::string_view utf8);

}  // namespace vq::input
