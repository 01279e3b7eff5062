/*
 * Checks how a pointer image is drawn into a BGRA picture and how a tracker decides whether a
 * pointer change counts. The blending tests paint a tiny shape onto a uniform grey picture and
 * read single bytes back, so a wrong channel or a stray write shows. The tracker tests send a
 * sequence of positions and shapes to one tracker, where each expected result depends on the calls
 * before it, so the steps can't be reordered.
 */
#include "vq-capture/cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace vq::media {
namespace {

// A 4 x 4 grey picture (B = G = R = 100, A = 7).
struct Picture {
  std::array<uint8_t, 4 * 4 * 4> px{};
  Picture() {
    // Alpha is 7, which differs from every shape's alpha in these tests, so a blend that wrote the
    // fourth byte would be noticed.
    for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = 100, px[i + 3] = 7;
  }
  BgraView view() { return {px.data(), 4, 4, 16}; }
  const uint8_t* at(int x, int y) const { return &px[size_t(y) * 16 + size_t(x) * 4]; }
};

CursorImage color_pixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a, ShapeKind kind) {
  return CursorImage{{b, g, r, a}, 1, 1, 4, 0, 0, kind};
}

TEST(BlendPointer, OnePixelOfEachKind) {
  struct Case {
    const char* name;
    CursorImage shape;
    std::array<uint8_t, 3> want;  // B, G, R
  };
  // Monochrome 1 x 1: row 0 the AND bit, row 1 the XOR bit (most significant bit first).
  auto mono = [](bool a, bool b) {
    // The height is 1 although the data holds two rows: the AND row comes first and the XOR row
    // follows one stride, here one byte, later.
    return CursorImage{{uint8_t(a ? 0x80 : 0), uint8_t(b ? 0x80 : 0)}, 1, 1, 1, 0, 0,
                       ShapeKind::Monochrome};
  };
  // In the half alpha case the added 127 makes the division round to nearest: green is 12700 / 255
  // = 49.8, and 12827 / 255 gives 50 where plain division would give 49.
  const Case cases[] = {
      {"opaque colour is the pointer", color_pixel(10, 20, 30, 255, ShapeKind::Color), {10, 20, 30}},
      {"clear colour is the screen", color_pixel(10, 20, 30, 0, ShapeKind::Color), {100, 100, 100}},
      {"half alpha rounds", color_pixel(200, 0, 255, 128, ShapeKind::Color),
       {uint8_t((200 * 128 + 100 * 127 + 127) / 255), uint8_t((100 * 127 + 127) / 255),
        uint8_t((255 * 128 + 100 * 127 + 127) / 255)}},
      {"masked, alpha set: xor", color_pixel(0xFF, 0x0F, 0, 0xFF, ShapeKind::MaskedColor),
       {100 ^ 0xFF, 100 ^ 0x0F, 100}},
      {"masked, alpha 0: replace", color_pixel(1, 2, 3, 0, ShapeKind::MaskedColor), {1, 2, 3}},
      {"mono and=1 xor=0: unchanged", mono(true, false), {100, 100, 100}},
      {"mono and=1 xor=1: inverted", mono(true, true), {155, 155, 155}},
      {"mono and=0 xor=0: black", mono(false, false), {0, 0, 0}},
      {"mono and=0 xor=1: white", mono(false, true), {255, 255, 255}},
  };
  for (const auto& c : cases) {
    // A fresh picture for each case, since xor and alpha results depend on what was there before.
    Picture pic;
    blend_pointer(pic.view(), c.shape, 1, 2);
    const uint8_t* p = pic.at(1, 2);
    EXPECT_EQ(p[0], c.want[0]) << c.name;
    EXPECT_EQ(p[1], c.want[1]) << c.name;
    EXPECT_EQ(p[2], c.want[2]) << c.name;
    EXPECT_EQ(p[3], 7) << c.name << ": alpha untouched";
    EXPECT_EQ(pic.at(0, 2)[0], 100) << c.name << ": neighbour untouched";
  }
}

TEST(BlendPointer, ClipsToThePictureAndSkipsShortBuffers) {
  // 2 x 2 opaque black pointer.
  CursorImage shape{std::vector<uint8_t>(16, 0), 2, 2, 8, 0, 0, ShapeKind::Color};
  for (size_t i = 3; i < 16; i += 4) shape.pixels[i] = 255;

  Picture partly;
  // The shape's top right pixel is the one that lands on (0, 3); its left column falls at x = -1
  // and its bottom row at y = 4.
  blend_pointer(partly.view(), shape, -1, 3);  // only (0, 3) is inside
  EXPECT_EQ(partly.at(0, 3)[0], 0);
  EXPECT_EQ(partly.at(1, 3)[0], 100);
  EXPECT_EQ(partly.at(0, 2)[0], 100);

  Picture outside;
  blend_pointer(outside.view(), shape, 4, 0);
  // A 2 x 2 shape at (-2, -2) ends just before the picture's first pixel, the closest miss on that
  // corner.
  blend_pointer(outside.view(), shape, -2, -2);
  EXPECT_EQ(outside.px, Picture().px);
  EXPECT_TRUE(pointer_rect(shape, 4, 0, 4, 4).empty());
  // Here x plus the width of 2 doesn't fit in 32 bits; a wrapped sum must not yield a rectangle.
  EXPECT_TRUE(pointer_rect(shape, std::numeric_limits<int32_t>::max(), 0, 4, 4).empty());

  CursorImage short_shape = shape;
  // Eight bytes are exactly one stride, so row 0 is still drawn and row 1 is skipped rather than
  // read past the end.
  short_shape.pixels.resize(8);  // the second row is missing
  Picture shortened;
  blend_pointer(shortened.view(), short_shape, 0, 0);
  EXPECT_EQ(shortened.at(1, 0)[0], 0);
  EXPECT_EQ(shortened.at(0, 1)[0], 100);
}

TEST(PointerTracker, ChangeRule) {
  struct Step {
    int32_t x, y;
    bool visible;
    bool counted;
  };
  const Step steps[] = {
      {5, 5, false, false},  // still invisible
      {5, 5, true, true},    // became visible
      {5, 5, true, false},   // same place
      {6, 5, true, true},    // moved while visible
      {6, 5, false, true},   // became invisible
      {9, 9, false, false},  // moved while invisible
  };
  PointerTracker t;
  // A step counts when position or visibility changed and the pointer was visible before or after
  // it; the position is stored either way.
  for (const auto& s : steps) {
    EXPECT_EQ(t.update_position(s.x, s.y, s.visible), s.counted) << s.x << "," << s.visible;
    EXPECT_EQ(t.x(), s.x);
    EXPECT_EQ(t.visible(), s.visible);
  }
  // With the viewer drawing the pointer nothing counts, yet the state follows.
  PointerTracker local;
  // The result tells whether the setting changed, so the second identical call gives false.
  EXPECT_TRUE(local.set_local_cursor(true));
  EXPECT_FALSE(local.set_local_cursor(true));
  EXPECT_FALSE(local.update_position(3, 4, true));
  EXPECT_FALSE(local.update_position(8, 4, true));
  EXPECT_EQ(local.state().x, 8);
}

TEST(PointerTracker, ShapeUpdatesAndCursorState) {
  PointerTracker t;
  EXPECT_FALSE(t.update_shape(nullptr));  // none to none
  EXPECT_EQ(t.serial(), 0u);
  auto arrow = std::make_shared<CursorImage>(color_pixel(1, 2, 3, 255, ShapeKind::Color));
  arrow->hot_x = 4;
  arrow->hot_y = 6;
  EXPECT_TRUE(t.update_shape(arrow));
  EXPECT_EQ(t.serial(), 1u);
  // An equal picture from another handle is no change.
  EXPECT_FALSE(t.update_shape(std::make_shared<CursorImage>(*arrow)));
  EXPECT_EQ(t.serial(), 1u);
  auto other = std::make_shared<CursorImage>(*arrow);
  other->hot_x = 5;
  t.set_local_cursor(true);
  EXPECT_FALSE(t.update_shape(other)) << "a change that need not be drawn";
  // The serial follows the shape itself, not the return value, so it rises even when the viewer
  // draws the pointer.
  EXPECT_EQ(t.serial(), 2u);

  // The state adds the hot spot to the tracked position: x is 10 + 5 = 15, while y would be 5 past
  // the maximum and is clamped.
  t.update_position(10, std::numeric_limits<int32_t>::max() - 1, true);
  CursorState s = t.state();
  EXPECT_EQ(s.x, 15);
  EXPECT_EQ(s.y, std::numeric_limits<int32_t>::max()) << "saturates";
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(t.state(false).visible);
  EXPECT_EQ(s.shape, other);
}

}  // namespace
}  // namespace vq::media
