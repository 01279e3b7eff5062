#include "vq-input/pointer_mapping.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vq::input {
namespace {

TEST(PointerMapping, PositionsLandOnTheTargetDisplay) {
  const struct {
    std::uint16_t x, y;
    DisplayRect target;
    Pixel expected;
  } rows[] = {
      {0, 0, {0, 0, 1920, 1080}, {0, 0}},
      {65535, 65535, {0, 0, 1920, 1080}, {1919, 1079}},
      // The second of two side-by-side displays.
      {0, 0, {1920, 0, 1920, 1080}, {1920, 0}},
      {65535, 65535, {1920, 0, 1920, 1080}, {3839, 1079}},
      // Half way rounds to the nearest pixel: (32768 * 639 + 32767) / 65535 = 320.
      {32768, 32768, {0, 0, 640, 480}, {320, 240}},
      // A display left of and above the origin.
      {65535, 0, {-1280, -720, 1280, 720}, {-1, -720}},
      // An empty display stays at its corner.
      {65535, 65535, {100, 50, 0, 0}, {100, 50}},
      {65535, 65535, {100, 50, 1, 1}, {100, 50}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(landing_pixel(r.x, r.y, r.target), r.expected) << r.x << "," << r.y << " on " << r.target.left;
  // Far corners beyond the 32-bit range stay within it.
  const DisplayRect huge{std::numeric_limits<std::int32_t>::max(), 0, 4'000'000'000u, 10};
  EXPECT_EQ(landing_pixel(65535, 0, huge).x, std::numeric_limits<std::int32_t>::max());
}

TEST(PointerMapping, ButtonsAndTheSwappedPointerMapping) {
  EXPECT_EQ(x_button(1), 1);  // left
  EXPECT_EQ(x_button(2), 3);  // right
  EXPECT_EQ(x_button(3), 2);  // middle
  EXPECT_EQ(x_button(4), 8);  // back
  EXPECT_EQ(x_button(5), 9);  // forward
  EXPECT_EQ(x_button(0), 0);
  EXPECT_EQ(x_button(6), 0);

  const std::uint8_t plain[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::uint8_t left_handed[] = {3, 2, 1, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(physical_button(1, plain), 1);
  EXPECT_EQ(physical_button(1, left_handed), 3);
  EXPECT_EQ(physical_button(3, left_handed), 1);
  EXPECT_EQ(physical_button(2, left_handed), 2);
  // A button the mapping does not give (a short map, or one turned off) is sent as itself.
  const std::uint8_t short_map[] = {1, 2, 3};
  EXPECT_EQ(physical_button(8, short_map), 8);
  const std::uint8_t off[] = {0, 2, 3};
  EXPECT_EQ(physical_button(1, off), 1);
}

TEST(PointerMapping, WheelUnitsBecomeClicks) {
  WheelClicks wheel;
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(wheel.turn(0, 120), V({5}));       // down
  EXPECT_EQ(wheel.turn(0, -240), V({4, 4}));   // up twice
  EXPECT_EQ(wheel.turn(120, 0), V({7}));       // right
  EXPECT_EQ(wheel.turn(-120, 120), V({5, 6})); // vertical first
  // Fine-grained turns add up to a click.
  EXPECT_EQ(wheel.turn(0, 50), V());
  EXPECT_EQ(wheel.turn(0, 50), V());
  EXPECT_EQ(wheel.turn(0, 50), V({5}));
  // What was left over (30 down) is dropped when the wheel turns the other way.
  EXPECT_EQ(wheel.turn(0, -100), V());
  EXPECT_EQ(wheel.turn(0, -20), V({4}));
  // A huge amount is bounded.
  EXPECT_EQ(wheel.turn(0, std::numeric_limits<std::int32_t>::min()).size(), std::size_t(WheelClicks::kMaxClicks));
  EXPECT_EQ(wheel.turn(std::numeric_limits<std::int32_t>::max(), 0).size(), std::size_t(WheelClicks::kMaxClicks));
}

TEST(PointerMapping, TypedCharactersSkipControlsAndBrokenBytes) {
  EXPECT_EQ(typed_characters("a\tb"), U"ab");
  EXPECT_EQ(typed_characters("a\nb\r\x7f"), U"ab");
  EXPECT_EQ(typed_characters("\xc2\x85x"), U"x");          // U+0085, a C1 control
  EXPECT_EQ(typed_characters("\xc2\xa0"), U"\u00a0");       // no-break space is typed
  EXPECT_EQ(typed_characters("\xd0\xb6\xe2\x82\xac"), U"\u0436\u20ac");
  EXPECT_EQ(typed_characters("\xf0\x9f\x98\x80"), U"\U0001F600");  // outside the basic plane
  EXPECT_EQ(typed_characters("a\xff" "b\xc3"), U"ab");       // invalid and truncated
  EXPECT_EQ(typed_characters("\xc0\xaf"), U"");              // an overlong form
  EXPECT_EQ(typed_characters("\xed\xa0\x80"), U"");          // a surrogate
  EXPECT_EQ(typed_characters(""), U"");
}

}  // namespace
}  // namespace vq::input
