/*
 * Checks that a rate-controlled encoder is wrapped so that a forced key frame at a low target is
 * encoded at 30 % of that target, with the full rate restored when a key unit comes out. A fake
 * inner encoder is scripted with output units and errors, and its log records the bitrates it was
 * given. The cases cover which targets and modes dip, a target changed during a dip, and a bitrate
 * call that fails on the way down or back up.
 */
#include "vq-encode/key_frame_rate_dip.hpp"

#include <gtest/gtest.h>

#include "fake_encoder.hpp"

namespace vq::media {
namespace {

using testing::FakeEncoder;
using testing::FakeEncoderLog;

CapturedFrame frame() { return CapturedFrame{std::make_shared<CpuFrame>(), {}, 64, 32}; }

TEST(KeyFrameRateDip, DipsForAForcedKeyFrameAtLowTargets) {
  struct Case {
    const char* name;
    uint32_t target;
    RateMode mode;
    std::vector<uint32_t> want_rates;  // set_bitrate calls on the inner encoder
  };
  const Case cases[] = {
      {"2 Mbit/s: 600k, then restored on the key unit", 2'000'000, RateMode::PeakVbr,
       {600'000, 2'000'000}},
      {"3 Mbit/s: no dip", 3'000'000, RateMode::PeakVbr, {}},
      {"constant QP: no dip", 1'000'000, RateMode::ConstantQp, {}},
  };
  for (const auto& c : cases) {
    FakeEncoderLog log;
    auto inner = std::make_unique<FakeEncoder>(&log, c.mode);
    // Ownership moves into the wrapper on the next line, so this pointer is valid only while dip
    // lives.
    FakeEncoder* raw = inner.get();
    KeyFrameRateDip dip(std::move(inner), c.target);
    ASSERT_TRUE(dip.encode_frame(frame(), true)) << c.name;
    ASSERT_TRUE(dip.encode_frame(frame(), true)) << c.name << ": no second dip";
    raw->outputs.emplace_back(std::optional<AccessUnit>(testing::unit(5, false)));
    raw->outputs.emplace_back(std::optional<AccessUnit>(testing::unit(50, true)));
    // The dip is already over here; restoring again would add a third rate to the log.
    raw->outputs.emplace_back(std::optional<AccessUnit>(testing::unit(60, true)));
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(dip.poll_output()) << c.name;
    EXPECT_EQ(log.bitrates, c.want_rates) << c.name;
    EXPECT_FALSE(dip.dipped()) << c.name;
  }
}

TEST(KeyFrameRateDip, NewTargetWhileDippedAndFailures) {
  FakeEncoderLog log;
  auto inner = std::make_unique<FakeEncoder>(&log);
  FakeEncoder* raw = inner.get();
  KeyFrameRateDip dip(std::move(inner), 2'000'000);
  ASSERT_TRUE(dip.encode_frame(frame(), true));
  ASSERT_TRUE(dip.set_bitrate(1'000'000));
  // The new target is scaled too, 30 % of 1,000,000 being 300,000, while target() reports the
  // unscaled value.
  EXPECT_EQ(log.bitrates, (std::vector<uint32_t>{600'000, 300'000}));
  EXPECT_EQ(dip.target(), 1'000'000u);

  // Restoring fails: the error is the result, the unit is dropped.
  raw->bitrate_error = EncoderError::call("set bitrate", 1);
  raw->outputs.emplace_back(std::optional<AccessUnit>(testing::unit(50, true)));
  auto out = dip.poll_output();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().operation, "set bitrate");

  // A failed dip is ignored and leaves the encoder undipped.
  FakeEncoderLog log2;
  auto inner2 = std::make_unique<FakeEncoder>(&log2);
  // Set before the first frame, so the failing call is the one that lowers the rate.
  inner2->bitrate_error = EncoderError::call("set bitrate", 1);
  KeyFrameRateDip dip2(std::move(inner2), 1'000'000);
  EXPECT_TRUE(dip2.encode_frame(frame(), true));
  EXPECT_FALSE(dip2.dipped());
}

}  // namespace
}  // namespace vq::media
