// File pacing by table: the file rate, the channel threshold, the token bucket with its wake-ups,
// the counted queue and the video rate sample.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "file_pacing.hpp"

using namespace vq::transport;
using namespace std::chrono_literals;

namespace {
const Instant T0 = Instant{} + 1h;
Bytes bytes(std::size_t n, std::uint8_t fill = 0) { return Bytes(n, fill); }
}  // namespace

TEST(FilePacing, FileRate) {
  constexpr auto Half = FileRateRule::Half, Room = FileRateRule::Room;
  struct Case {
    FileRateRule rule;
    bool hold;
    std::optional<Duration> key_request_ago;
    std::optional<std::uint32_t> target;
    std::uint64_t video;
    std::uint64_t rate;
  } cases[] = {
      // Half of what the target leaves beside the video, at least 64 kbit/s; 64 kbit/s without
      // a target.
      {Half, false, {}, 1'000'000, 800'000, 100'000},
      {Half, false, {}, 1'000'000, 1'200'000, 64'000},
      {Half, false, {}, 1'000'000, 0, 500'000},
      {Half, false, {}, 1'000'000, 871'999, 64'000},
      {Half, false, {}, 1'000'000, 871'998, 64'001},
      {Half, false, {}, 10'000'000, 1'000'001, 4'499'999},
      {Half, false, {}, {}, 0, 64'000},
      {Half, false, {}, {}, 5'000'000, 64'000},
      // Room: unpaced while there is no target or the video uses at most half of it; else all
      // that the target leaves, at least 64 kbit/s.
      {Room, false, {}, 1'000'000, 800'000, 200'000},
      {Room, false, {}, 1'000'000, 500'001, 499'999},
      {Room, false, {}, 1'000'000, 1'200'000, 64'000},
      {Room, false, {}, 1'000'000, 990'000, 64'000},
      {Room, false, {}, {}, 0, kUnpacedFileRate},
      {Room, false, {}, 10'000'000, 0, kUnpacedFileRate},
      {Room, false, {}, 1'000'000, 500'000, kUnpacedFileRate},
      // Nothing during a drop hold or within 1 s of a key-frame request, whatever the rule.
      {Half, true, {}, 1'000'000, 0, 0},
      {Half, true, {}, {}, 0, 0},
      {Room, true, {}, {}, 0, 0},
      {Half, false, 999ms, 1'000'000, 0, 0},
      {Half, false, 999ms, {}, 0, 0},
      {Room, false, 999ms, {}, 0, 0},
      {Half, false, 1s, 1'000'000, 0, 500'000},
      {Room, false, 1s, 1'000'000, 0, kUnpacedFileRate},
  };
  for (const auto& c : cases) {
    std::optional<Instant> key;
    if (c.key_request_ago) key = T0 - *c.key_request_ago;
    EXPECT_EQ(file_rate(c.hold, key, T0, c.target, c.video, c.rule), c.rate)
        << (c.rule == Half ? "half " : "room ") << c.hold << " " << c.target.value_or(0) << " " << c.video;
  }
  // The default rule is Half, and the environment chooses Room only by its exact name (in a
  // development build; a shipped one always paces by Half).
  EXPECT_EQ(file_rate(false, {}, T0, {}, 0), 64'000u);
  const char* old = std::getenv("VQ_FILE_RATE_RULE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& [value, rule] : {std::pair{"room", Room}, {"Room", Half}, {"half", Half}, {"", Half}}) {
    setenv("VQ_FILE_RATE_RULE", value, 1);
    EXPECT_EQ(file_rate_rule_from_environment(), VQ_TRANSPORT_DEVELOPMENT ? rule : Half) << value;
  }
  unsetenv("VQ_FILE_RATE_RULE");
  EXPECT_EQ(file_rate_rule_from_environment(), Half);
  if (saved) setenv("VQ_FILE_RATE_RULE", saved->c_str(), 1);
}

TEST(FilePacing, ChannelThreshold) {
  struct Case {
    std::uint64_t rate, threshold;
  } cases[] = {{0, 16'384}, {64'000, 16'384}, {1'000'000, 31'250}, {10'000'000, 262'144},
               {kUnpacedFileRate, 262'144}};
  for (const auto& c : cases) EXPECT_EQ(channel_threshold(c.rate), c.threshold) << c.rate;
}

TEST(FilePacing, CountedQueueCapsAt16MiB) {
  FileQueue q;
  EXPECT_TRUE(q.push(bytes(10 << 20), true));
  EXPECT_TRUE(q.push(bytes(6 << 20), true));  // exactly 16 MiB
  EXPECT_FALSE(q.push(bytes(1), true));
  EXPECT_TRUE(q.push(bytes(100), false));      // uncounted items always go in
  EXPECT_EQ(q.items.size(), 3u);
  q.clear();
  EXPECT_EQ(q.counted_total, 0u);
  EXPECT_TRUE(q.push(bytes(16 << 20), true));
}

TEST(FilePacing, BucketPassesAndWakeUps) {
  FileQueue q;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(bytes(4096, static_cast<std::uint8_t>(i)), true));
  const std::uint64_t rate = 64'000;  // 8,000 bytes a second

  // First pass: a full bucket of 8,192 takes two items and leaves 0 tokens.
  auto r = pace_files(q, rate, 0, T0);
  EXPECT_EQ(r.to_write.size(), 2u);
  EXPECT_EQ(q.tokens, 0);
  EXPECT_EQ(q.counted_total, 8192u);
  // (1 - 0) x 8,000,000 / 64,000 us = 125 us, raised to 1 ms.
  EXPECT_EQ(r.wake_up, T0 + 1ms);

  // 100 us earns less than a byte: nothing changes and the refill instant stays.
  r = pace_files(q, rate, 0, T0 + 100us);
  EXPECT_TRUE(r.to_write.empty());
  EXPECT_EQ(q.last_refill, T0);

  // 10 ms later 80 bytes were earned: one more item, tokens go negative.
  r = pace_files(q, rate, 0, T0 + 10ms);
  EXPECT_EQ(r.to_write.size(), 1u);
  EXPECT_EQ(q.tokens, 80 - 4096);
  EXPECT_EQ(r.wake_up, T0 + 10ms + std::chrono::microseconds((1 + 4016) * 8'000'000ull / 64'000));

  // A full channel holds counted items back and wakes 20 ms later.
  q.tokens = 8192;
  r = pace_files(q, rate, 16'384, T0 + 20ms);
  EXPECT_TRUE(r.to_write.empty());
  EXPECT_EQ(r.wake_up, T0 + 40ms);
}

TEST(FilePacing, UnpacedFillsTheChannelToItsThresholdWhateverTheBucket) {
  FileQueue q;
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(q.push(bytes(32768, static_cast<std::uint8_t>(i)), true));
  q.tokens = -1'000'000;  // a paced pass left the bucket deep below zero

  // 262,144 bytes of threshold: 100,000 already buffered, five items take it to 263,840.
  auto r = pace_files(q, kUnpacedFileRate, 100'000, T0);
  ASSERT_EQ(r.to_write.size(), 5u);
  EXPECT_EQ(r.to_write[4][0], 4);
  EXPECT_EQ(q.counted_total, 75u * 32768);
  EXPECT_EQ(q.tokens, -1'000'000);  // untouched
  EXPECT_EQ(r.wake_up, T0 + 20ms);  // the channel is full: back in 20 ms

  // A full channel lets nothing go.
  r = pace_files(q, kUnpacedFileRate, 262'144, T0 + 20ms);
  EXPECT_TRUE(r.to_write.empty());
  EXPECT_EQ(r.wake_up, T0 + 40ms);

  // Paced again, the bucket starts from a full 8,192: one item, then the wait for its credit.
  r = pace_files(q, 64'000, 0, T0 + 40ms);
  EXPECT_EQ(r.to_write.size(), 1u);
  EXPECT_EQ(q.tokens, 8192 - 32768);
  EXPECT_EQ(r.wake_up, T0 + 40ms + std::chrono::microseconds((1 + 24576) * 8'000'000ull / 64'000));
}

TEST(FilePacing, BucketHoldsAtMost8192) {
  FileQueue q;
  (void)pace_files(q, 1'000'000, 0, T0);
  (void)pace_files(q, 1'000'000, 0, T0 + 10s);
  EXPECT_EQ(q.tokens, 8192);
}

TEST(FilePacing, RateZeroLetsUncountedItemsAheadOfTheFirstCountedOne) {
  FileQueue q;
  ASSERT_TRUE(q.push(bytes(10, 1), false));
  ASSERT_TRUE(q.push(bytes(10, 2), true));
  ASSERT_TRUE(q.push(bytes(10, 3), false));
  auto r = pace_files(q, 0, 0, T0);
  ASSERT_EQ(r.to_write.size(), 1u);
  EXPECT_EQ(r.to_write[0][0], 1);
  EXPECT_EQ(r.wake_up, T0 + 20ms);
  FileQueue only_uncounted;
  ASSERT_TRUE(only_uncounted.push(bytes(5), false));
  r = pace_files(only_uncounted, 0, 0, T0);
  EXPECT_EQ(r.to_write.size(), 1u);
  EXPECT_EQ(r.wake_up, std::nullopt);
}

TEST(FilePacing, VideoRateSample) {
  VideoRateSample s;
  s.update(1'000, T0);
  EXPECT_EQ(s.rate, 0u);
  s.update(26'000, T0 + 249ms);  // too early
  EXPECT_EQ(s.rate, 0u);
  s.update(26'000, T0 + 250ms);  // 25,000 bytes in 250 ms: 800,000 bit/s, halved
  EXPECT_EQ(s.rate, 400'000u);
  s.update(20'000, T0 + 500ms);  // fewer bytes than before counts as 0
  EXPECT_EQ(s.rate, 200'000u);
}
