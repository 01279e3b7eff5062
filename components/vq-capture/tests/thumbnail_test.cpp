/*
 * Checks how a display becomes a small preview: the size chosen, the scaling, the lock checks
 * around the reading and what a failing reader leads to. No real screen takes part:
 * thumbnail_source_over gets a reader that computes its pixels and a StepLock that plays back lock
 * states in order. grab_thumbnail asks the lock, has the reader deliver the rows band by band,
 * scales them and asks the lock again. The tests judge it by the number of reads, by whether a
 * picture comes out and by its bytes, set against libyuv scaling the display in one go.
 */
#include "vq-capture/thumbnail.hpp"

#include <gtest/gtest.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace vq::media {
namespace {

TEST(ThumbnailSize, KeepsTheRatioNeverEnlargesAndNeverGoesBelowOne) {
  // The longer side is brought down to max and the other follows, but not below 1: 3000 x 1 at 100
  // would give a height of 1 * 100 / 3000 = 0, so it becomes 100 x 1. A max of 4000 leaves 2560 x
  // 1440 alone, and an empty display still yields 1 x 1.
  struct Case {
    uint32_t w, h, max;
    uint32_t tw, th;
  } cases[] = {
      {2560, 1440, 320, 320, 180}, {2560, 1440, 4000, 2560, 1440}, {1, 1, 320, 1, 1}, {1, 1, 0, 1, 1},
      {3000, 1, 100, 100, 1},      {1024, 768, 320, 320, 240},     {768, 1024, 320, 240, 320}, {0, 0, 320, 1, 1},
  };
  for (const auto& c : cases) {
    auto size = thumbnail_size(c.w, c.h, c.max);
    ASSERT_TRUE(size) << c.w << "x" << c.h;
    EXPECT_EQ(*size, std::make_pair(c.tw, c.th)) << c.w << "x" << c.h << " max " << c.max;
  }
  // 2^31 is one more than a signed 32-bit int holds; such a side gives no size at all.
  EXPECT_FALSE(thumbnail_size(0x80000000u, 10, 0x80000000u));
}

// Gives one state per call and repeats the last when they run out, so a lone Unlocked means never
// locked. The list must hold at least one state, since size() - 1 wraps on an empty one.
class StepLock final : public SessionLock {
 public:
  explicit StepLock(std::vector<LockState> answers) : answers_(std::move(answers)) {}
  LockState lock_state() override { return answers_[std::min(calls++, answers_.size() - 1)]; }
  size_t calls = 0;

 private:
  std::vector<LockState> answers_;
};

// A display filled with one colour (BGRX).
RectReader solid(uint8_t b, uint8_t g, uint8_t r, std::atomic<int>* reads = nullptr) {
  // The counter is captured as a pointer and has to outlive the source that holds this reader.
  return [=](const DisplayInfo& d) -> std::optional<std::vector<uint8_t>> {
    if (reads) ++*reads;
    std::vector<uint8_t> px(size_t(d.width) * d.height * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 0xff;
    return px;
  };
}

TEST(Thumbnail, ScalesTheDisplaysPicture) {
  auto source = thumbnail_source_over(solid(10, 200, 30), std::make_unique<StepLock>(std::vector{LockState::Unlocked}));
  auto t = source->grab_thumbnail(DisplayInfo{2, 1024, 0, 1024, 768, false}, 320);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 320u);
  EXPECT_EQ(t->height, 240u);
  ASSERT_EQ(t->pixels.size(), 320u * 240 * 4);
  // The box filter may round each channel down by a step.
  EXPECT_NEAR(t->pixels[0], 10, 2);
  EXPECT_NEAR(t->pixels[1], 200, 2);
  EXPECT_NEAR(t->pixels[2], 30, 2);
}

// Locked before: nothing is read. Locked after (or the state unknown): the picture is dropped.
TEST(Thumbnail, NoPictureWhileLockedOrWhenTheLockBeganDuringTheGrab) {
  struct Case {
    std::vector<LockState> answers;
    bool picture;
    int reads;
  } cases[] = {
      {{LockState::Unlocked, LockState::Unlocked}, true, 8},  // 480 rows in bands of 64 scaled rows
      {{LockState::Locked}, false, 0},
      {{LockState::Unknown}, false, 0},
      {{LockState::Unlocked, LockState::Locked}, false, 8},
      {{LockState::Unlocked, LockState::Unknown}, false, 8},
  };
  for (const auto& c : cases) {
    std::atomic<int> reads{0};
    auto source = thumbnail_source_over(solid(1, 2, 3, &reads), std::make_unique<StepLock>(c.answers));
    EXPECT_EQ(source->grab_thumbnail(DisplayInfo{1, 0, 0, 640, 480, true}, 320).has_value(), c.picture);
    // A lock that shows only in the second answer still costs all 8 reads, as that answer is asked
    // for after the last band. A first answer other than Unlocked keeps the count at 0.
    EXPECT_EQ(reads.load(), c.reads);
  }
}

// A structured picture (gradients, hard edges, fine stripes) by display coordinates, so that a
// band of rows reads exactly the rows it covers.
std::vector<uint8_t> pattern_rows(const DisplayInfo& whole, int32_t top, uint32_t rows) {
  std::vector<uint8_t> px(size_t(whole.width) * rows * 4);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < whole.width; ++x) {
      // Bands carry desktop coordinates, so the display's own top is taken off: on a display at
      // 1080, a band starting at 1144 begins with pattern row 64.
      const uint32_t gy = uint32_t(top - whole.top) + y;
      uint8_t* p = &px[(size_t(y) * whole.width + x) * 4];
      p[0] = uint8_t(x * 255 / whole.width);
      p[1] = uint8_t(gy * 255 / whole.height);
      p[2] = ((x / 97 + gy / 61) % 2) ? 230 : 20;
      if ((gy / 3) % 2 && x % 400 < 40) p[0] = p[1] = p[2] = 255;
      p[3] = 0xff;
    }
  return px;
}

// Previews are read in bands of rows; each is the picture the whole display scaled at once
// gives, within a few steps, and no read covers more than a band.
TEST(Thumbnail, ReadInBandsTheSameAsScaledWhole) {
  const DisplayInfo displays[] = {{1, 0, 0, 3840, 2160, true}, {2, 1920, 0, 1366, 768, false},
                                  {3, 0, 1080, 1024, 768, false}, {4, 0, 0, 300, 200, false},
                                  {5, 0, 0, 5000, 40, false}};
  for (const auto& d : displays) {
    SCOPED_TRACE(std::to_string(d.width) + "x" + std::to_string(d.height));
    uint32_t most_rows = 0;
    auto source = thumbnail_source_over(
        [&](const DisplayInfo& band) -> std::optional<std::vector<uint8_t>> {
          EXPECT_EQ(band.left, d.left);
          EXPECT_EQ(band.width, d.width);
          EXPECT_GE(band.top, d.top);
          EXPECT_LE(uint64_t(band.top - d.top) + band.height, d.height);
          most_rows = std::max(most_rows, band.height);
          return pattern_rows(d, band.top, band.height);
        },
        std::make_unique<StepLock>(std::vector{LockState::Unlocked}));
    auto t = source->grab_thumbnail(d, 320);
    ASSERT_TRUE(t);
    const auto whole = pattern_rows(d, d.top, d.height);
    std::vector<uint8_t> expected(t->pixels.size());
    ASSERT_EQ(libyuv::ARGBScale(whole.data(), int(d.width * 4), int(d.width), int(d.height), expected.data(),
                                int(t->width * 4), int(t->width), int(t->height), libyuv::kFilterBox),
              0);
    if (d.height > 320) {
      EXPECT_LT(most_rows, d.height / 4) << "the display is not read whole";
    }
    double total = 0;
    int worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      const int diff = std::abs(int(expected[i]) - int(t->pixels[i]));
      total += diff;
      worst = std::max(worst, diff);
    }
    // The mean catches a slight drift spread over the picture, the worst case a seam where two
    // bands meet. For 320 x 180 there are 230,400 bytes, so the differences must add up to less
    // than 11,520.
    EXPECT_LT(total / double(expected.size()), 0.05) << "mean difference per channel";
    EXPECT_LE(worst, 2) << "largest difference";
  }
}

TEST(Thumbnail, AReaderThatFailsOrFallsShortGivesNone) {
  auto lock = [] { return std::make_unique<StepLock>(std::vector{LockState::Unlocked}); };
  auto none = thumbnail_source_over([](const DisplayInfo&) { return std::optional<std::vector<uint8_t>>(); }, lock());
  EXPECT_FALSE(none->grab_thumbnail(DisplayInfo{1, 0, 0, 64, 64, true}, 32));
  // 100 bytes are less than one row of this display (64 * 4 = 256), so the answer is too short for
  // a band of any height.
  auto shorter = thumbnail_source_over(
      [](const DisplayInfo&) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(100)); }, lock());
  EXPECT_FALSE(shorter->grab_thumbnail(DisplayInfo{1, 0, 0, 64, 64, true}, 32));
}

}  // namespace
}  // namespace vq::media
