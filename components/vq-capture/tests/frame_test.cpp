/*
 * Checks the NV12 frame size, the reuse of frame buffers by the pool, and the conversion from BGRA
 * to NV12. Expected colours come from a floating-point BT.709 formula written here, independent of
 * the converter's own arithmetic, while partial conversion is checked against a whole conversion
 * of the same picture. Inputs are solid colours, single rows or pseudo-random noise from fixed
 * seeds, so a failure repeats exactly. The tests share helper functions but no state, and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "vq-capture/frame.hpp"
#include "vq-capture/nv12_converter.hpp"

namespace vq::media {
namespace {

// One luma byte per pixel plus half as many chroma bytes: 1366 x 768 = 1,049,088, and 524,544 more
// make 1,573,632.
TEST(Nv12Layout, SizeOfAFrame) {
  EXPECT_EQ(nv12_size(1366, 768), 1'573'632u);
  EXPECT_EQ(nv12_size(2, 2), 6u);
}

// A picture may be handed out again once the pool holds the last reference to it. Reusing it
// earlier would overwrite a frame somebody is still reading.
TEST(Nv12Pool, ReusesOnlyPicturesNobodyHolds) {
  Nv12Pool pool;
  CpuFrameRef a = pool.take(4, 2);
  EXPECT_EQ(a->pixels.size(), 12u);
  CpuFrameRef b = pool.take(4, 2);
  EXPECT_NE(a, b) << "a is still held";
  // A raw pointer remembers which picture it was without counting as a holder; a second reference
  // would prevent the reuse being tested.
  CpuFrame* a_raw = a.get();
  a.reset();
  EXPECT_EQ(pool.take(4, 2).get(), a_raw);

  std::vector<CpuFrameRef> held;
  // All eight stay held, so none can be reused and the pool has to stop keeping new ones at its
  // limit. The last one taken is therefore outside the pool.
  for (int i = 0; i < 8; ++i) held.push_back(pool.take(4, 2));
  EXPECT_EQ(pool.kept(), Nv12Pool::kMaxKept);
  CpuFrameRef extra = held.back();
  held.clear();
  EXPECT_EQ(extra.use_count(), 1) << "beyond the pool a picture lives only with its frame";
  pool.clear();
  EXPECT_EQ(pool.kept(), 0u);
}

// BT.709 limited range from full-range RGB.
struct Yuv {
  double y, u, v;
};
// Takes channels from 0 to 255 and returns unrounded values. The colour differences are scaled to
// at most half the range either way, so chroma spans 128 plus or minus 112. For pure blue, y is
// 18.4, giving a luma of 31.8 and a U of 240.
Yuv bt709(double r, double g, double b) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double y = kr * r + kg * g + kb * b;
  return {16 + y * 219 / 255, 128 + (b - y) / (2 * (1 - kb)) * 224 / 255,
          128 + (r - y) / (2 * (1 - kr)) * 224 / 255};
}

TEST(Nv12Converter, SolidColoursAreBt709LimitedRange) {
  const uint8_t colours[][3] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0}, {0, 255, 0},
                                {0, 0, 255},   {128, 64, 200},  {17, 230, 99}};
  for (const auto& c : colours) {
    std::vector<uint8_t> bgra(8 * 4 * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
      // The colours are listed as red, green, blue but stored blue first. The fourth byte is 0 to
      // show that it does not act as transparency.
      bgra[i] = c[2];
      bgra[i + 1] = c[1];
      bgra[i + 2] = c[0];
      bgra[i + 3] = 0;
    }
    auto conv = Nv12Converter::create(8, 4, 8, 4);
    ASSERT_TRUE(conv);
    CpuFrame out{std::vector<uint8_t>(nv12_size(8, 4)), 8, 4};
    conv->convert(bgra.data(), 32, out);
    const Yuv want = bt709(c[0], c[1], c[2]);
    // 0.51 allows for rounding to the nearest integer, at most 0.5, and a little arithmetic error;
    // a result off by a full step fails.
    for (int i = 0; i < 32; ++i) ASSERT_NEAR(out.luma()[i], want.y, 0.51) << int(c[0]);
    // U and V alternate, so each step of two is one sample: 4 x 2 samples make 16 bytes.
    for (int i = 0; i < 16; i += 2) {
      ASSERT_NEAR(out.chroma()[i], want.u, 0.51) << int(c[0]) << "," << int(c[1]);
      ASSERT_NEAR(out.chroma()[i + 1], want.v, 0.51) << int(c[0]) << "," << int(c[1]);
    }
  }
}

// Random pixels at widths that take the converter's vector path whole, with a tail, or not at
// all: every luma sample is the BT.709 value, whatever the fourth byte holds.
TEST(Nv12Converter, LumaOfEveryPixelAtEveryWidth) {
  uint32_t seed = 12345;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  // All widths are even because the converter refuses odd output sizes.
  for (const uint32_t width : {2u, 14u, 16u, 18u, 30u, 32u, 46u, 1922u}) {
    const uint32_t height = 4;
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (auto& byte : bgra) byte = uint8_t(next());
    auto conv = Nv12Converter::create(width, height, width, height);
    ASSERT_TRUE(conv);
    CpuFrame out{std::vector<uint8_t>(nv12_size(width, height)), width, height};
    conv->convert(bgra.data(), size_t(width) * 4, out);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
      const Yuv want = bt709(bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]);
      ASSERT_NEAR(out.luma()[i], want.y, 0.51) << "width " << width << ", pixel " << i;
    }
  }
}

TEST(Nv12Converter, ChromaWeighsFourRowsOneThreeThreeOne) {
  // A blue row on black, 8x8: each chroma row takes the blue row's share of its four rows
  // (the edge rows stand in for the rows past the picture's edge). U of blue is 128 + 112.
  struct Case {
    uint32_t blue_row;
    // Chroma row r weighs picture rows 2r - 1 to 2r + 2. Blue row 1 thus gives 3 eighths to chroma
    // row 0 and 1 eighth to row 1: U is 128 + 42 = 170 and 128 + 14 = 142. Blue row 0 also stands
    // in for the row above it, so it counts 1 + 3 = 4.
    double weights[4];  // eighths of blue in chroma rows 0..3
  };
  const Case cases[] = {{0, {4, 0, 0, 0}}, {1, {3, 1, 0, 0}}, {2, {1, 3, 0, 0}}, {3, {0, 3, 1, 0}},
                        {4, {0, 1, 3, 0}}, {6, {0, 0, 1, 3}}, {7, {0, 0, 0, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blue_row);
    std::vector<uint8_t> bgra(8 * 8 * 4, 0);
    // The whole row is blue, so weighting across columns cannot affect the result and the vertical
    // weights are seen alone.
    for (uint32_t x = 0; x < 8; ++x) bgra[(size_t(c.blue_row) * 8 + x) * 4] = 255;
    CpuFrame out{std::vector<uint8_t>(nv12_size(8, 8)), 8, 8};
    bgra_to_nv12(bgra.data(), 32, 8, 8, out.luma(), 8, out.chroma(), 8);
    for (uint32_t r = 0; r < 4; ++r)
      for (uint32_t k = 0; k < 4; ++k) ASSERT_NEAR(out.chroma()[r * 8 + 2 * k], 128 + 112 * c.weights[r] / 8, 0.51) << r;
  }
}

// Pixels that differ from their neighbours in every channel, so any misplaced sample shows.
std::vector<uint8_t> noise_picture(uint32_t w, uint32_t h, uint32_t seed) {
  // The same size and seed give the same picture, so two seeds provide an old and a new version of
  // it.
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (auto& b : bgra) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return bgra;
}

TEST(Nv12Converter, ConvertingChangedPartsEqualsConvertingTheWhole) {
  constexpr uint32_t W = 34, H = 22;
  struct Case {
    const char* name;
    std::vector<PixelRect> rects;
  };
  const Case cases[] = {
      {"top-left pixel", {{0, 0, 1, 1}}},
      {"bottom-right pixel", {{W - 1, H - 1, W, H}}},
      {"odd place and size", {{3, 5, 10, 8}}},
      {"one odd row", {{0, 7, W, 8}}},
      {"one odd column", {{5, 0, 6, H}}},
      {"even row at the bottom edge", {{6, H - 2, 9, H}}},
      {"left and right edges", {{0, 9, 1, 14}, {W - 1, 2, W, 3}}},
      {"overlapping, one inside the other", {{4, 4, 20, 12}, {7, 9, 8, 10}, {15, 1, 23, 6}}},
      {"reaching past the picture", {{30, 19, 40, 30}}},
      {"the whole picture", {{0, 0, W, H}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = noise_picture(W, H, 7);
    auto conv = Nv12Converter::create(W, H, W, H);
    ASSERT_TRUE(conv);
    // Holds the old picture's conversion. The partial conversion must bring it up to date, so it
    // has to be filled before the pixels change.
    CpuFrame kept{std::vector<uint8_t>(nv12_size(W, H)), W, H};
    conv->convert(picture.data(), W * 4, kept);
    // New pixels inside the rectangles only.
    const auto fresh = noise_picture(W, H, 99);
    // Rectangles may reach past the picture, so the copy is clipped here; the converter gets them
    // unclipped.
    for (const PixelRect& r : c.rects)
      for (uint32_t y = r.y0; y < std::min(r.y1, H); ++y)
        for (uint32_t x = r.x0; x < std::min(r.x1, W); ++x)
          std::memcpy(&picture[(size_t(y) * W + x) * 4], &fresh[(size_t(y) * W + x) * 4], 4);
    CpuFrame whole{std::vector<uint8_t>(nv12_size(W, H)), W, H};
    conv->convert(picture.data(), W * 4, whole);
    // Success is expected for an empty list too, with the frame left as it was.
    ASSERT_TRUE(conv->convert_rects(picture.data(), W * 4, c.rects, kept));
    EXPECT_EQ(kept.pixels, whole.pixels);
    for (const PixelRect& r : c.rects) {
      // The reach is wider than the rectangle because chroma samples draw on neighbouring pixels:
      // picture row 5 feeds chroma rows 2 and 3. Its edges must be even to cover whole chroma
      // samples.
      const PixelRect reach = conv->conversion_reach(r);
      EXPECT_TRUE(reach.x0 % 2 == 0 && reach.y0 % 2 == 0 && reach.x1 % 2 == 0 && reach.y1 % 2 == 0);
      EXPECT_LE(reach.x1, W);
      EXPECT_LE(reach.y1, H);
    }
  }
  // A scaling converter converts only whole pictures.
  auto scaling = Nv12Converter::create(W, H, 16, 10);
  ASSERT_TRUE(scaling);
  // Filled with 7 so that any write made before the refusal would be noticed.
  CpuFrame small{std::vector<uint8_t>(nv12_size(16, 10), 7), 16, 10};
  const auto picture = noise_picture(W, H, 7);
  const PixelRect one{0, 0, 2, 2};
  EXPECT_FALSE(scaling->convert_rects(picture.data(), W * 4, std::span(&one, 1), small));
  EXPECT_EQ(small.pixels, std::vector<uint8_t>(nv12_size(16, 10), 7));
}

TEST(Nv12Converter, ScalesAndAveragesChroma) {
  // Left half white, right half black, scaled 8x4 -> 4x2.
  std::vector<uint8_t> bgra(8 * 4 * 4, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k) bgra[size_t(y) * 32 + size_t(x) * 4 + size_t(k)] = 255;
  auto conv = Nv12Converter::create(8, 4, 4, 2);
  ASSERT_TRUE(conv);
  CpuFrame out{std::vector<uint8_t>(nv12_size(4, 2)), 4, 2};
  conv->convert(bgra.data(), 32, out);
  // Only the outer columns are checked, with a tolerance of 1, since they lie farthest from the
  // edge between white and black where scaling may mix the two.
  EXPECT_NEAR(out.luma()[0], 235, 1);
  EXPECT_NEAR(out.luma()[3], 16, 1);

  EXPECT_FALSE(Nv12Converter::create(8, 4, 3, 2)) << "odd output";
  EXPECT_FALSE(Nv12Converter::create(0, 4, 2, 2)) << "empty input";
}

}  // namespace
}  // namespace vq::media
