#include "vq-encode/frame_work.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fake_encoder.hpp"
#include "vq-encode/rate_control.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;
using Size = FrameWorkGovernor::Size;

const Instant T0 = Instant{} + 1h;

// Feeds `frames` frames of `work` each over one second and closes the window.
Size second_of(FrameWorkGovernor& g, Instant& now, Duration work, int frames) {
  for (int k = 0; k < frames; ++k) g.note_frame_work(work);
  now += 1s;
  return g.evaluate(now);
}

// Seconds of frames of one work time in turn; after each second the frame-rate ceiling and the
// size decision.
TEST(FrameWorkGovernor, LowersTheRateFirstThenAsksForASmallerPictureAndRecovers) {
  struct Second {
    Duration work;
    int frames;
    uint32_t ceiling;
    Size size;
    const char* why;
  };
  const Second seconds[] = {
      {5ms, 60, 60, Size::Keep, "fits 60 a second"},
      {12ms, 60, 60, Size::Keep, "still within 16.7 ms"},
      {25ms, 40, 40, Size::Keep, "over the interval: the rate whose interval holds it"},
      {30ms, 33, 33, Size::Keep, "lower again"},
      {20ms, 33, 33, Size::Keep, "fits, but not with room for a faster rate"},
      {45ms, 22, 30, Size::Keep, "the least rate, and the first second over its interval"},
      {45ms, 22, 30, Size::Smaller, "two seconds over: a smaller picture"},
      {45ms, 22, 30, Size::Keep, "a fresh wait after the request"},
      {45ms, 22, 30, Size::Smaller, "and another"},
      {8ms, 3, 30, Size::Keep, "a still screen decides nothing"},
      {8ms, 30, 30, Size::Keep, "room for 75 a second: first second"},
      {8ms, 30, 30, Size::Keep, "second"},
      {8ms, 30, 60, Size::Keep, "three seconds of room: the rate goes back up"},
      {9ms, 60, 60, Size::Keep, "stays"},
  };
  FrameWorkGovernor g(60, T0);
  Instant now = T0;
  EXPECT_EQ(g.fps_ceiling(), 60u);
  for (const auto& s : seconds) {
    EXPECT_EQ(second_of(g, now, s.work, s.frames), s.size) << s.why;
    EXPECT_EQ(g.fps_ceiling(), s.ceiling) << s.why;
  }
}

TEST(FrameWorkGovernor, DecidesOncePerWindowAndMeasuresAfreshAfterASizeChange) {
  FrameWorkGovernor g(60, T0);
  for (int k = 0; k < 10; ++k) g.note_frame_work(50ms);
  EXPECT_EQ(g.evaluate(T0 + 500ms), Size::Keep);
  EXPECT_EQ(g.fps_ceiling(), 60u) << "the window is not over";
  EXPECT_EQ(g.evaluate(T0 + 1s), Size::Keep);
  EXPECT_EQ(g.fps_ceiling(), 30u);
  EXPECT_EQ(g.typical_work(), 50ms);

  // The mean: slow frames count by their time, as they do for the frame rate.
  for (Duration w : {5ms, 6ms, 7ms, 12ms, 20ms}) g.note_frame_work(w);
  EXPECT_EQ(g.evaluate(T0 + 2s), Size::Keep);
  EXPECT_EQ(g.typical_work(), 10ms);

  // One second over the least rate's interval, then the picture changes size: the next request
  // needs two whole seconds at the new size.
  Instant now = T0 + 2s;
  EXPECT_EQ(second_of(g, now, 50ms, 20), Size::Keep);
  g.size_changed(now);
  EXPECT_FALSE(g.typical_work());
  EXPECT_EQ(second_of(g, now, 50ms, 20), Size::Keep);
  EXPECT_EQ(second_of(g, now, 50ms, 20), Size::Smaller);
}

// A loaded processor: frames of 10 ms, and now and then one whose encoder threads waited for a
// core. The typical frame alone fits 60 a second; what the frames take together does not, and
// that decides the rate and the picture's size. A single stall decides nothing.
TEST(FrameWorkGovernor, StallsAmongQuickFramesCountByTheirTime) {
  // One second: `quick` frames of 10 ms and `stalls` frames of 300 ms.
  auto second_with_stalls = [](FrameWorkGovernor& g, Instant& now, int quick, int stalls) {
    for (int k = 0; k < quick; ++k) g.note_frame_work(10ms);
    for (int k = 0; k < stalls; ++k) g.note_frame_work(300ms);
    now += 1s;
    return g.evaluate(now);
  };
  struct Second {
    int quick, stalls;
    uint32_t ceiling;
    Size size;
    const char* why;
  };
  const Second seconds[] = {
      {20, 0, 60, Size::Keep, "quick frames only"},
      {14, 1, 34, Size::Keep, "one stall: 29.3 ms a frame, 34 a second hold it"},
      {20, 0, 34, Size::Keep, "quick again: the rate goes back up only after three roomy seconds"},
      {12, 2, 30, Size::Keep, "51 ms a frame: over the least rate's interval, first second"},
      {12, 2, 30, Size::Smaller, "second: a smaller picture"},
  };
  FrameWorkGovernor g(60, T0);
  Instant now = T0;
  for (const auto& s : seconds) {
    EXPECT_EQ(second_with_stalls(g, now, s.quick, s.stalls), s.size) << s.why;
    EXPECT_EQ(g.fps_ceiling(), s.ceiling) << s.why;
  }
  EXPECT_EQ(g.typical_work(), Duration(720ms) / 14);
  EXPECT_FALSE(g.larger_fits(1.78)) << "a larger picture needs room for its stalls too";
}

TEST(FrameWorkGovernor, ALargerPictureFitsOnlyWithRoom) {
  struct Case {
    std::optional<Duration> work;
    double area_ratio;
    bool fits;
  };
  // The least rate's interval is 33.3 ms; a larger picture may fill half of it.
  const Case cases[] = {
      {std::nullopt, 4.0, true}, {4ms, 4.0, true},      {5ms, 4.0, false},
      {9ms, 1.78, true},         {10ms, 1.78, false},   {16ms, 1.0, true},
  };
  for (const auto& c : cases) {
    FrameWorkGovernor g(60, T0);
    if (c.work) {
      for (int k = 0; k < 10; ++k) g.note_frame_work(*c.work);
      (void)g.evaluate(T0 + 1s);
    }
    EXPECT_EQ(g.larger_fits(c.area_ratio), c.fits) << (c.work ? c.work->count() : -1) << " x " << c.area_ratio;
  }
}

// The size's hysteresis, event by event: each step down for the work holds the larger picture
// back for the hold, which doubles when the step undoes a step up of less than two minutes ago
// (up to 160 s) and halves when it comes long after one; a step for the link leaves it alone;
// after a step up the work asks for no smaller picture for 5 s.
TEST(FrameWorkGovernor, EachStepHoldsTheSizeWithABackoffThatDoubles) {
  using Change = FrameWorkGovernor::SizeChange;
  enum class Kind { DownForWork, DownForLink, Up };
  struct Event {
    Duration at;  // since T0
    Kind kind;
    Duration hold;  // the hold after the event
    const char* why;
  };
  const Event events[] = {
      {0s, Kind::DownForWork, 10s, "the first step down"},
      {30s, Kind::Up, 10s, "a step up"},
      {40s, Kind::DownForWork, 20s, "undone 10 s later: doubled"},
      {70s, Kind::Up, 20s, ""},
      {100s, Kind::DownForWork, 40s, "undone: doubled"},
      {150s, Kind::Up, 40s, ""},
      {160s, Kind::DownForWork, 80s, "doubled"},
      {250s, Kind::Up, 80s, ""},
      {260s, Kind::DownForWork, 160s, "doubled"},
      {430s, Kind::Up, 160s, ""},
      {440s, Kind::DownForWork, 160s, "no more than 160 s"},
      {450s, Kind::DownForLink, 160s, "a step for the link changes no hold"},
      {700s, Kind::Up, 160s, ""},
      {830s, Kind::DownForWork, 80s, "more than two minutes after the step up: halved"},
  };
  FrameWorkGovernor g(60, T0);
  unsigned level = 0;
  for (const auto& e : events) {
    const Instant at = T0 + e.at;
    const unsigned to = e.kind == Kind::Up ? level - 1 : level + 1;
    g.size_changed(at, Change{level, to, 1.78, e.kind == Kind::DownForWork});
    level = to;
    EXPECT_EQ(g.hold(), e.hold) << e.why << " at " << e.at.count();
    if (e.kind == Kind::DownForWork) {
      EXPECT_EQ(g.larger_after(), at + 10s) << e.why;
      EXPECT_FALSE(g.larger_fits(level, 1.78, at + 10s)) << "after a step for the work, not until measured";
      // Seconds of work that fits: the larger picture once it has fitted for the hold, asked
      // once a second; a second that does not fit starts the wait afresh.
      FrameWorkGovernor probe = g;
      Instant now = at;
      Duration fitted = 0s;
      std::optional<Duration> allowed_after;
      for (int k = 0; k < 400 && !allowed_after; ++k) {
        const bool heavy = k == 3;
        (void)second_of(probe, now, heavy ? 12ms : 2ms, 30);
        if (heavy) {
          EXPECT_FALSE(probe.larger_fits(level, 1.78, now));
          fitted = 0s;
          continue;
        }
        if (probe.larger_fits(level, 1.78, now)) allowed_after = fitted;
        fitted += 1s;
      }
      EXPECT_EQ(allowed_after, e.hold) << e.why;
    }
  }

  // After a step up, frames far over the least rate's interval ask for a smaller picture only
  // once 5 s have passed.
  FrameWorkGovernor h(60, T0);
  h.size_changed(T0, Change{1, 0, 1.78, false});
  Instant now = T0;
  std::vector<Size> sizes;
  for (int k = 0; k < 6; ++k) sizes.push_back(second_of(h, now, 60ms, 16));
  EXPECT_EQ(sizes, (std::vector<Size>{Size::Keep, Size::Keep, Size::Keep, Size::Keep, Size::Smaller, Size::Keep}));
}

// The larger size's work as measured across the last change between the two sizes (in the
// second window at the new size), never taken as less than the area ratio and never as more
// than twice it.
TEST(FrameWorkGovernor, TheLargerSizesWorkIsMeasuredAcrossTheChange) {
  using Change = FrameWorkGovernor::SizeChange;
  struct Case {
    Duration larger, smaller;  // a frame's work at each size
    bool down;                 // the change measured was a step down (else a step up)
    double ratio_used;         // what an estimate multiplies the smaller size's work by
  };
  const Case cases[] = {
      {30ms, 10ms, true, 3.0},    {30ms, 10ms, false, 3.0}, {12ms, 10ms, true, 1.78},
      {90ms, 10ms, true, 3.56},   {20ms, 10ms, false, 2.0},
  };
  for (const auto& c : cases) {
    FrameWorkGovernor g(60, T0);
    Instant now = T0;
    (void)second_of(g, now, c.down ? c.larger : c.smaller, 20);
    g.size_changed(now, Change{c.down ? 0u : 1u, c.down ? 1u : 0u, 1.78, false});
    const Duration after = c.down ? c.smaller : c.larger;
    (void)second_of(g, now, after, 20);
    EXPECT_FALSE(g.measured_ratio(1)) << "the first window holds the key frame";
    (void)second_of(g, now, after, 20);
    ASSERT_TRUE(g.measured_ratio(1));
    EXPECT_NEAR(*g.measured_ratio(1), double(c.larger.count()) / double(c.smaller.count()), 1e-9);
    if (!c.down) g.size_changed(now, Change{0, 1, 1.78, false});
    // Smaller-size work that fills half of 33.3 ms at exactly the ratio used.
    const auto limit = std::chrono::duration<double>(0.5 / 30 / c.ratio_used);
    for (double k : {0.97, 1.03}) {
      FrameWorkGovernor probe = g;
      Instant t = now;
      (void)second_of(probe, t, std::chrono::duration_cast<Duration>(limit * k), 20);
      EXPECT_EQ(probe.larger_fits(1, 1.78, t), k < 1) << c.larger.count() << "/" << c.smaller.count() << " x" << k;
    }
  }
}

TEST(FrameFeeder, TheProcessorsCeilingSpacesTheFrames) {
  FrameFeeder f(60, interval_for_rate(60), 5'000'000);
  testing::FakeEncoder enc;
  auto frame = [](Instant at) { return CapturedFrame{std::make_shared<CpuFrame>(), at, 64, 32}; };
  f.store_captured_frame(frame(T0));
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(f.feed_next_frame(enc, T0)));

  // Lowered at once: the next frame waits for the longer interval.
  f.set_frame_rate_ceiling(30, T0 + 1ms);
  EXPECT_EQ(f.frame_interval(), interval_for_rate(30));
  f.note_access_unit(testing::unit(100, false));  // cheap frames: only the ceiling spaces them
  f.store_captured_frame(frame(T0 + 20ms));
  auto early = f.feed_next_frame(enc, T0 + 20ms);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Fed>(early)) << "due by the old spacing";
  f.store_captured_frame(frame(T0 + 30ms));
  auto wait = f.feed_next_frame(enc, T0 + 30ms);
  ASSERT_TRUE(std::holds_alternative<FrameFeeder::Wait>(wait));
  // The schedule keeps its phase: the frame after the one due at 16.7 ms is due 33.3 ms later.
  EXPECT_EQ(std::get<FrameFeeder::Wait>(wait).until, T0 + interval_for_rate(60) + interval_for_rate(30));

  // Raised: back to the bitrate's rate; a low bitrate keeps its own slower rate.
  f.set_frame_rate_ceiling(60, T0 + 2s);
  EXPECT_EQ(f.frame_interval(), interval_for_rate(60));
  FrameFeeder slow(60, interval_for_rate(60), 500'000);
  slow.set_feeder_bitrate(500'000, T0);
  EXPECT_EQ(slow.frame_interval(), interval_for_rate(20));
  slow.set_frame_rate_ceiling(30, T0);
  EXPECT_EQ(slow.frame_interval(), interval_for_rate(10)) << "a third of the ceiling at 0.5 Mbit/s";
  slow.set_frame_rate_ceiling(60, T0 + 1s);
  EXPECT_EQ(slow.frame_interval(), interval_for_rate(10)) << "the bitrate's hold still stands";
}

}  // namespace
}  // namespace vq::media
