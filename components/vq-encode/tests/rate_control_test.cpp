#include "vq-encode/rate_control.hpp"

#include <gtest/gtest.h>

#include "fake_encoder.hpp"
#include "sample_clock.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeEncoder;
using testing::FakeEncoderLog;

const Instant T0 = Instant{} + 1h;

CapturedFrame frame_at(Instant at) {
  auto px = std::make_shared<CpuFrame>();
  return CapturedFrame{px, at, 64, 32};
}

TEST(FrameRate, ForBitrate) {
  struct Case {
    uint32_t bitrate, ceiling, want;
  };
  const Case cases[] = {
      {2'000'000, 60, 60}, {1'500'000, 60, 60}, {1'000'000, 60, 40}, {200'000, 60, 10},
      {100'000, 5, 5},     {0, 0, 1},           {1'499'999, 30, 29}, {375'000, 60, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_rate_for_bitrate(c.bitrate, c.ceiling), c.want) << c.bitrate << "/" << c.ceiling;
  EXPECT_EQ(interval_for_rate(1), 1s);
  EXPECT_EQ(interval_for_rate(24), Duration(41'666'666));
}

TEST(FrameFeeder, SlowsAtOnceAndSpeedsUpAfterTheHold) {
  // Each row: at T0 + at, set the bitrate; then the interval and spacing bitrate in force.
  struct Row {
    Duration at;
    uint32_t bitrate;
    Duration want_interval;
    uint32_t want_spacing;
    bool hold;
  };
  const Duration i60 = interval_for_rate(60), i24 = interval_for_rate(24);
  const Row rows[] = {
      {0s, 2'000'000, i60, 2'000'000, false},
      {1s, 600'000, i24, 600'000, true},     // lower rate: at once, hold 10 s
      {5s, 2'000'000, i24, 600'000, true},   // faster wanted, held (below 3 Mbit/s)
      {8s, 5'000'000, i24, 600'000, true},   // high rate starts counting
      {9s, 5'000'000, i24, 600'000, true},   // only 1 s of high rate
      {10s, 5'000'000, i60, 5'000'000, false},  // 2 s of high rate end the hold
  };
  FrameFeeder f(60, i60, 2'000'000);
  for (const auto& r : rows) {
    f.set_feeder_bitrate(r.bitrate, T0 + r.at);
    EXPECT_EQ(f.frame_interval(), r.want_interval) << "at " << r.at.count();
    EXPECT_EQ(f.spacing_bitrate(), r.want_spacing) << "at " << r.at.count();
    EXPECT_EQ(f.hold_until().has_value(), r.hold) << "at " << r.at.count();
  }

  // A held speed-up waiting in the feeder is taken once the hold is over.
  FrameFeeder g(60, i60, 2'000'000);
  g.set_feeder_bitrate(600'000, T0);
  g.set_feeder_bitrate(2'000'000, T0 + 4s);
  EXPECT_EQ(g.frame_interval(), i24);
  FakeEncoder enc;
  EXPECT_TRUE(std::holds_alternative<FrameFeeder::NothingToFeed>(g.feed_next_frame(enc, T0 + 9s)));
  EXPECT_EQ(g.frame_interval(), i24);
  (void)g.feed_next_frame(enc, T0 + 10s);
  EXPECT_EQ(g.frame_interval(), i60);
  EXPECT_EQ(g.spacing_bitrate(), 2'000'000u);
}

TEST(FrameFeeder, FeedsOnScheduleForcesAndKeepsRefusedFrames) {
  const Duration i = interval_for_rate(30);
  FakeEncoderLog log;
  FakeEncoder enc(&log);
  FrameFeeder f(30, i, 2'000'000);

  EXPECT_TRUE(std::holds_alternative<FrameFeeder::NothingToFeed>(f.feed_next_frame(enc, T0)));

  // The first frame is forced (a key frame) and sets the schedule.
  f.store_captured_frame(frame_at(T0));
  auto first = f.feed_next_frame(enc, T0);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(first));
  EXPECT_TRUE(std::get<FrameFeeder::Fed>(first).forced);
  EXPECT_EQ(f.next_due(), T0 + i);

  // Too early: wait for the due time; the frame stays.
  f.store_captured_frame(frame_at(T0 + 10ms));
  auto early = f.feed_next_frame(enc, T0 + 10ms);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Wait>(early));
  EXPECT_EQ(std::get<FrameFeeder::Wait>(early).until, T0 + i);
  EXPECT_TRUE(f.has_current());

  // On time: the schedule keeps its phase.
  auto on_time = f.feed_next_frame(enc, T0 + i + 2ms);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(on_time));
  EXPECT_FALSE(std::get<FrameFeeder::Fed>(on_time).forced);
  EXPECT_EQ(f.next_due(), T0 + 2 * i);

  // Three intervals late: the schedule restarts from now.
  const Instant late = T0 + 5 * i;
  f.store_captured_frame(frame_at(late));
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(f.feed_next_frame(enc, late)));
  EXPECT_EQ(f.next_due(), late + i);

  // A forced hand-over does not wait and asks for a key frame.
  f.reuse_previous_frame();
  auto forced = f.feed_next_frame(enc, late + 1ms);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(forced));
  EXPECT_TRUE(std::get<FrameFeeder::Fed>(forced).forced);
  EXPECT_EQ(log.encoded_force, (std::vector<bool>{true, false, false, true}));

  // Refused: the frame stays current; an error drops it.
  enc.accept = false;
  f.store_captured_frame(frame_at(late + 1s));
  EXPECT_TRUE(std::holds_alternative<FrameFeeder::NotAccepted>(f.feed_next_frame(enc, late + 1s)));
  EXPECT_TRUE(f.has_current());
  enc.encode_error = EncoderError::call("boom");
  EXPECT_TRUE(std::holds_alternative<EncoderError>(f.feed_next_frame(enc, late + 1s)));
  EXPECT_FALSE(f.has_current());

  f.clear_feeder();
  EXPECT_FALSE(f.has_previous());
  EXPECT_TRUE(f.force());
  EXPECT_FALSE(f.avg_bits());
}

TEST(FrameFeeder, SpacingFollowsTheAverageDeltaFrame) {
  const Duration i = interval_for_rate(10);  // 100 ms
  FrameFeeder f(60, i, 1'000'000);
  EXPECT_EQ(f.frame_spacing(), i);
  f.note_access_unit(testing::unit(100'000, true));  // key units are left out
  EXPECT_FALSE(f.avg_bits());
  f.note_access_unit(testing::unit(4500, false));  // 36,000 bits: 40 ms at 90 % of 1 Mbit/s
  EXPECT_NEAR(std::chrono::duration<double>(f.frame_spacing()).count(), 0.040, 1e-6);
  f.note_access_unit(testing::unit(0, false));
  EXPECT_DOUBLE_EQ(*f.avg_bits(), 0.875 * 36'000);
  for (int k = 0; k < 200; ++k) f.note_access_unit(testing::unit(0, false));
  EXPECT_EQ(f.frame_spacing(), interval_for_rate(60)) << "never faster than the ceiling";
  for (int k = 0; k < 200; ++k) f.note_access_unit(testing::unit(1'000'000, false));
  EXPECT_EQ(f.frame_spacing(), i) << "never slower than the interval";

  // While the encoder still holds work, the shorter spacing is not used.
  FakeEncoder enc;
  FrameFeeder g(60, i, 1'000'000);
  g.note_access_unit(testing::unit(4500, false));
  g.store_captured_frame(frame_at(T0));
  (void)g.feed_next_frame(enc, T0);
  enc.pending = 1;
  g.store_captured_frame(frame_at(T0 + 50ms));
  auto w = g.feed_next_frame(enc, T0 + 50ms);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Wait>(w));
  EXPECT_EQ(std::get<FrameFeeder::Wait>(w).until, T0 + i);
  enc.pending = 0;
  EXPECT_TRUE(std::holds_alternative<FrameFeeder::Fed>(g.feed_next_frame(enc, T0 + 50ms)));
}

// The time from the send budget's first refusal of a waiting frame until a frame is handed over
// goes with that frame: newer frames that replace the waiting one keep the wait running; a refused
// hand-over keeps it; a hand-over and a cleared feeder end it.
TEST(FrameFeeder, AFrameCarriesHowLongTheLinkHeldItBack) {
  FakeEncoderLog log;
  FakeEncoder enc(&log);
  FrameFeeder f(60, interval_for_rate(60), 2'000'000);
  f.note_link_busy(T0);  // nothing waits: no wait starts
  f.store_captured_frame(frame_at(T0 + 5ms));
  (void)f.feed_next_frame(enc, T0 + 5ms);

  f.store_captured_frame(frame_at(T0 + 20ms));
  f.note_link_busy(T0 + 20ms);
  f.note_link_busy(T0 + 40ms);
  f.store_captured_frame(frame_at(T0 + 50ms));
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(f.feed_next_frame(enc, T0 + 80ms)));

  f.store_captured_frame(frame_at(T0 + 100ms));
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(f.feed_next_frame(enc, T0 + 100ms)));

  f.store_captured_frame(frame_at(T0 + 120ms));
  f.note_link_busy(T0 + 120ms);
  enc.accept = false;
  EXPECT_TRUE(std::holds_alternative<FrameFeeder::NotAccepted>(f.feed_next_frame(enc, T0 + 130ms)));
  enc.accept = true;
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(f.feed_next_frame(enc, T0 + 150ms)));

  f.store_captured_frame(frame_at(T0 + 200ms));
  f.note_link_busy(T0 + 200ms);
  f.clear_feeder();
  f.store_captured_frame(frame_at(T0 + 300ms));
  (void)f.feed_next_frame(enc, T0 + 300ms);
  EXPECT_EQ(log.link_waits, (std::vector<Duration>{0ms, 60ms, 0ms, 30ms, 0ms}));
}

TEST(FrameFeeder, ReusedFrameCountsAsNew) {
  FakeEncoder enc;
  FrameFeeder f(30, interval_for_rate(30), 2'000'000);
  f.store_captured_frame(frame_at(T0));
  (void)f.feed_next_frame(enc, T0);
  f.reuse_previous_frame();
  EXPECT_TRUE(f.has_current());
  (void)f.feed_next_frame(enc, T0 + 3s);
  f.reuse_previous_frame();
  // The previous frame now carries the time it was re-sent.
  struct Capture : FakeEncoder {
    Instant seen{};
    Result<bool, EncoderError> encode_frame(const CapturedFrame& fr, bool k) override {
      seen = fr.captured_at;
      return FakeEncoder::encode_frame(fr, k);
    }
  } spy;
  (void)f.feed_next_frame(spy, T0 + 7s);
  EXPECT_EQ(spy.seen, T0 + 7s);
}

TEST(SendBudget, Table) {
  struct Case {
    const char* name;
    uint64_t waiting;
    Duration since_last_send;
    bool allowed;
    uint64_t link = 0;  // what the link reports still waiting of the frames handed to it
  };
  const Case cases[] = {
      {"small level", 5'000, 0ms, true},
      {"at the 40 ms limit", 40'000, 0ms, true},
      {"above it", 50'000, 0ms, false},
      {"above it, last send 300 ms old", 50'000, 300ms, true},
      {"above 340 ms of rate", 350'000, 300ms, false},
      {"the link behind the level", 5'000, 0ms, false, 50'000},
      {"the link at the 40 ms limit", 5'000, 0ms, true, 40'000},
      {"the link ahead of the level", 50'000, 0ms, false, 1'000},
      {"the link behind, last send 300 ms old", 5'000, 300ms, true, 300'000},
      {"the link over 340 ms of rate", 5'000, 300ms, false, 350'000},
  };
  for (const auto& c : cases) {
    // 8 Mbit/s drains 1,000,000 bytes a second: charge at the last send what is still to be
    // waiting now.
    const Instant last_send = T0 - c.since_last_send;
    const uint64_t drained = uint64_t(std::chrono::duration<double>(c.since_last_send).count() * 1e6);
    SendBudget b(8'000'000, last_send);
    b.charge_budget(c.waiting + drained, last_send);
    b.note_waiting(c.link);
    EXPECT_EQ(b.budget_allows_send(T0), c.allowed) << c.name;
    EXPECT_NEAR(b.level(), double(c.waiting), 1.0) << c.name;
  }
}

TEST(SendBudget, DrainsAndCapsOnRateChange) {
  SendBudget b(8'000'000, T0);
  b.charge_budget(200'000, T0);
  EXPECT_FALSE(b.budget_allows_send(T0));
  EXPECT_NEAR(b.level(), 200'000, 1e-6);
  (void)b.budget_allows_send(T0 + 100ms);  // 100 ms at 1 MB/s
  EXPECT_NEAR(b.level(), 100'000, 1e-6);
  b.set_budget_rate(1'000'000, T0 + 100ms);
  EXPECT_NEAR(b.level(), 30'000, 1e-6) << "at most 240 ms of the new rate";
  (void)b.budget_allows_send(T0 + 10s);
  EXPECT_EQ(b.level(), 0.0) << "never negative";
  (void)b.budget_allows_send(T0);  // clock reading behind: no drain, no harm
  EXPECT_EQ(b.level(), 0.0);
}

TEST(QpController, RaisesWhenFramesLagAtFullRate) {
  // 1 Mbit/s, ceiling 60 (40 frames/s): a window of 900 kbit/s at 10 frames/s.
  QpController q(32, 1'000'000, 60, T0);
  q.note_output(50'000, T0);  // first unit: ends warming, not counted
  EXPECT_FALSE(q.warming());
  for (int k = 0; k < 10; ++k) q.note_output(11'250, T0 + k * 100ms);
  q.adjust_qp(T0 + 999ms);
  EXPECT_FALSE(q.change_pending()) << "window under one second";
  q.adjust_qp(T0 + 1s);
  ASSERT_TRUE(q.change_pending());
  EXPECT_EQ(q.pending_qp(), 37u);  // step round(6 log2(18 / 10)) = 5

  // Rate used, frames keep up: nothing.
  QpController steady(32, 1'000'000, 60, T0);
  steady.note_output(1, T0);
  for (int k = 0; k < 30; ++k) steady.note_output(3'750, T0);
  steady.adjust_qp(T0 + 1s);
  EXPECT_FALSE(steady.change_pending());

  // The step is at least 2 and the QP at most 51.
  QpController top(50, 1'000'000, 60, T0);
  top.note_output(1, T0);
  for (int k = 0; k < 17; ++k) top.note_output(7'000, T0);
  top.adjust_qp(T0 + 1s);
  ASSERT_TRUE(top.change_pending());
  EXPECT_EQ(top.pending_qp(), 51u);
}

TEST(QpController, LowersSlowlyWhenWellBelowTheRate) {
  struct Case {
    const char* name;
    uint32_t qp;
    uint64_t first_unit;
    uint64_t bytes_per_second;
    std::optional<uint32_t> want;  // the pending QP after 3 s, or none
  };
  const Case cases[] = {
      {"far below: 8 steps", 40, 1'000, 12'500, 32u},          // 100 kbit/s of 1 Mbit/s
      {"near the line: under 3 steps", 40, 1'000, 70'000, std::nullopt},
      {"floor 24 reached", 26, 1'000, 12'500, 24u},
      {"key frame would be too big", 40, 60'000, 12'500, std::nullopt},
  };
  for (const auto& c : cases) {
    QpController q(c.qp, 1'000'000, 60, T0);
    q.note_output(c.first_unit, T0);
    Instant t = T0;
    for (int s = 1; s <= 3; ++s) {
      q.note_output(c.bytes_per_second, t);
      t = T0 + std::chrono::seconds(s);
      q.adjust_qp(t);
      if (s < 3) {
        EXPECT_FALSE(q.change_pending()) << c.name << " after " << s << " s";
      }
    }
    EXPECT_EQ(q.change_pending(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(q.pending_qp(), *c.want) << c.name;
    }
  }
}

TEST(FrameGap, MultiplierTable) {
  struct Step {
    Duration after;
    bool force;
    double want;
    Duration link_wait = 0ms;
  };
  const Step steps[] = {
      {0ms, false, 1},     // first frame
      {16ms, false, 1},    // about one interval at 60 fps
      {50ms, false, 3},
      {30ms, false, 1.8},  // 33 frames a second: the fraction counts
      {500ms, false, 12},  // capped at 200 ms
      {500ms, true, 1},    // forced key frame
      {1ms, false, 1},
      // The link's wait beyond one interval (16.7 ms) does not count: 80 ms of which 50 waited
      // for the send budget stand for 46.7 ms.
      {80ms, false, 2.8, 50ms},
      {80ms, false, 1, 80ms},
      {40ms, false, 1, 70ms},
      {30ms, false, 1.8, 16ms},   // a wait within the interval counts
      {400ms, false, 12, 100ms},  // the cap applies after the wait is taken off
  };
  FrameGap gap(60);
  Instant t = T0;
  for (const auto& s : steps) {
    t += s.after;
    EXPECT_NEAR(gap.multiplier(t, s.force, s.link_wait), s.want, 1e-6) << s.after.count();
  }
  EXPECT_EQ(dipped_bitrate(2'000'000), 600'000u);
  EXPECT_EQ(dipped_bitrate(199), 30u);
}

TEST(EncoderRateArithmetic, FloorCapAndSampleTimes) {
  EXPECT_EQ(floor_bitrate(100'000), 250'000u);
  EXPECT_EQ(floor_bitrate(dipped_bitrate(500'000)), 250'000u) << "a dip stays above the floor";
  EXPECT_EQ(floor_bitrate(2'000'000), 2'000'000u);
  struct Case {
    uint32_t bitrate;
    double multiplier;
    uint32_t want;
  };
  const Case means[] = {
      {2'000'000, 1, 2'000'000},       {2'000'000, 0, 2'000'000},
      {2'000'000, 12, 20'000'000},     {1'500'000, 12, 18'000'000},
      {1'500'000, 1.8, 2'700'000},     {4'000'000'000u, 4e9, 20'000'000},
  };
  for (const auto& c : means)
    EXPECT_EQ(mean_bitrate(c.bitrate, c.multiplier), c.want) << c.bitrate << " x " << c.multiplier;

  // Sample times in 100 ns from the encoder's start: at least 1 apart, at most 0.1 s apart.
  struct Step {
    Duration captured;  // after the start
    int64_t want;
  };
  const Step steps[] = {
      {40ms, 400'000},               // distance from the start
      {40ms, 400'001},               // same capture instant
      {50ms, 500'000},
      {3050ms, 1'500'000},           // a 3 s gap shows as 0.1 s
      {3060ms, 2'500'000},           // and the times catch up 0.1 s a frame
      {10ms, 2'500'001},             // a capture time behind the last
  };
  SampleClock samples(T0);
  for (const auto& s : steps)
    EXPECT_EQ(samples.next(T0 + s.captured), s.want) << s.captured.count();
  SampleClock early(T0);
  EXPECT_EQ(early.next(T0 - 5s), 0) << "before the start counts as 0";
}

}  // namespace
}  // namespace vq::media
