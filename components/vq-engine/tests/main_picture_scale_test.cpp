// The main picture's size: steps for the link and for the frames' work, and their holds.
#include <gtest/gtest.h>

#include <chrono>

#include "main_picture_rig.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;

TEST(MainPicture, SlowLinkStepsTheScaleDownAndAFastOneBackUp) {
  Rig rig;
  rig.starter.knobs->unit_bytes = 60'000;
  rig.starter.knobs->qp = 30;
  rig.source().changing = true;

  auto down1 = rig.run_until_level(1, 10s);
  ASSERT_TRUE(down1);
  EXPECT_GE(*down1, 3s);
  EXPECT_LE(*down1, 4100ms);
  EXPECT_EQ(rig.starter.settings.back().width, 1440u);
  EXPECT_EQ(std::tie(rig.starter.settings.back().qp_set, rig.starter.settings.back().qp), std::make_tuple(1u, 30u));
  rig.run_for(100ms);
  EXPECT_EQ(rig.frames().back().frame->data.size(), 60'000u);
  EXPECT_EQ(rig.stats.last_width, 1440u);

  auto down2 = rig.run_until_level(2, 10s);
  ASSERT_TRUE(down2);
  EXPECT_GE(*down2, 3s);  // a fresh 3 s of overload, not the old one
  EXPECT_EQ(rig.source().output_size(), (std::pair<std::uint32_t, std::uint32_t>{960, 540}));
  rig.run_for(10s);
  EXPECT_EQ(rig.picture->scale_level(), 2u);  // no level below 1/2

  rig.starter.knobs->unit_bytes = 1000;
  auto up1 = rig.run_until_level(1, 20s);
  ASSERT_TRUE(up1);
  EXPECT_GE(*up1, 5s);
  EXPECT_LE(*up1, 7s);
  EXPECT_EQ(std::tie(rig.starter.settings.back().qp_set, rig.starter.settings.back().qp), std::make_tuple(1u, 35u));
  auto up0 = rig.run_until_level(0, 20s);
  ASSERT_TRUE(up0);
  EXPECT_GE(*up0, 5s);
  rig.run_for(100ms);
  EXPECT_EQ(rig.stats.last_width, 1920u);

  // Overloaded again soon after the upgrade: the next upgrade waits twice as long.
  rig.starter.knobs->unit_bytes = 60'000;
  ASSERT_TRUE(rig.run_until_level(1, 10s));
  EXPECT_EQ(rig.picture->upgrade_backoff(), 10s);
  rig.starter.knobs->unit_bytes = 1000;
  auto up_again = rig.run_until_level(0, 30s);
  ASSERT_TRUE(up_again);
  EXPECT_GE(*up_again, 10s);
}

// A fall of the link's rate far below what the picture's frames need (moving content whose
// frames the new rate lets out fewer than five times a second) steps the picture down at once,
// not after three seconds of frames that wait; a smaller fall, or a still screen's small frames,
// keep the size.
TEST(MainPicture, FallOfTheLinkFarBelowThePictureStepsItDownAtOnce) {
  struct Case {
    const char* name;
    std::size_t unit_bytes;
    std::uint32_t to;
    bool moving;
    bool steps_down;
  };
  const Case cases[] = {
      {"40 KB frames, 6 -> 1.2 Mbit/s (3.75 a second)", 40'000, 1'200'000, true, true},
      {"40 KB frames, 6 -> 2 Mbit/s (6.25 a second)", 40'000, 2'000'000, true, false},
      {"a still screen's 1 KB changes, 6 -> 0.3 Mbit/s", 1'000, 300'000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.starter.knobs->unit_bytes = c.unit_bytes;
    rig.picture->set_main_bitrate(6'000'000, rig.now);
    if (c.moving) {
      rig.source().changing = true;
      rig.run_for(1s);
    } else {
      for (int tick = 0; tick < 100; ++tick) {  // a change every 200 ms
        if (tick % 20 == 0) rig.source().changed = true;
        rig.step();
      }
    }
    rig.picture->set_main_bitrate(c.to, rig.now);
    const auto down = rig.run_until_level(1, 1s);
    EXPECT_EQ(down.has_value(), c.steps_down);
    if (!c.steps_down) continue;
    EXPECT_EQ(rig.starter.settings.back().width, 1440u);
    rig.run_for(600ms);  // a 40 KB frame goes out every 0.27 s at this rate
    EXPECT_EQ(rig.stats.last_width, 1440u);
    // A further fall before the smaller picture's frames are known waits for them.
    rig.picture->set_main_bitrate(1'100'000, rig.now);
    EXPECT_EQ(rig.picture->scale_level(), 1u);
    EXPECT_FALSE(rig.run_until_level(2, 20ms));
  }
}

// After a step for the link the rate moves on under what the frames need (the fake encoder's
// frames are as large at every size): it comes back a little, dips a little, and only a fall
// below the rate of the step takes the next one.
TEST(MainPicture, AfterAStepForTheLinkOnlyAFurtherFallStepsAgain) {
  Rig rig;
  rig.large_frames_at(6'000'000);
  rig.picture->set_main_bitrate(1'000'000, rig.now);
  ASSERT_TRUE(rig.run_until_level(1, 1s));
  rig.run_for(2s);  // the smaller picture's frames are known: 40 KB, under 1.6 Mbit/s' bar
  ASSERT_EQ(rig.stats.last_width, 1440u);
  for (std::uint32_t rate : {1'150'000u, 1'140'000u, 1'000'000u}) {
    rig.picture->set_main_bitrate(rate, rig.now);
    EXPECT_EQ(rig.picture->scale_level(), 1u) << rate << " is not under the step's 1 Mbit/s";
    rig.run_for(300ms);
  }
  rig.picture->set_main_bitrate(900'000, rig.now);
  EXPECT_TRUE(rig.run_until_level(2, 1s)) << "a fall below it";
}

// The smaller picture is built for the rate the fall stepped for, and takes the rate of the
// moment it replaces the larger one. Built for the rate before the fall (20 Mbit/s after a link
// that fell to 2), its first key frame filled half a second of that and its frames kept the
// fallen link's queue full for seconds.
TEST(MainPicture, APictureSteppedDownForTheLinkRunsAtTheFallenRate) {
  Rig rig;
  rig.large_frames_at(6'000'000);
  rig.starter.hold_builds = true;
  rig.picture->set_main_bitrate(1'000'000, rig.now);
  ASSERT_EQ(rig.starter.settings.back().width, 1440u);
  EXPECT_EQ(rig.starter.settings.back().bitrate, 1'000'000u);
  rig.picture->set_main_bitrate(800'000, rig.now);  // while the smaller one is built
  rig.run_for(100ms);
  rig.starter.hold_builds = false;
  ASSERT_TRUE(rig.run_until_level(1, 1s));
  rig.run_for(200ms);
  ASSERT_EQ(rig.stats.last_width, 1440u);
  std::optional<std::uint32_t> rate;
  for (const auto& [width, bitrate] : rig.starter.log.bitrates)
    if (width == 1440) rate = bitrate;
  EXPECT_EQ(rate, 800'000u);
}

// A frame held back by the send budget tells the encoder how long the link kept it waiting; a
// frame that found the budget open waited for nothing.
TEST(MainPicture, FramesSayHowLongTheSendBudgetHeldThem) {
  Rig rig;
  rig.starter.knobs->unit_bytes = 1000;
  rig.source().changing = true;
  rig.run_for(300ms);
  for (std::size_t i = 1; i < rig.starter.log.encoded.size(); ++i)
    EXPECT_EQ(rig.starter.log.encoded[i].link_wait, Duration::zero()) << i;
  rig.starter.knobs->unit_bytes = 40'000;  // 320 ms of 1 Mbit/s each
  rig.picture->set_main_bitrate(1'000'000, rig.now);
  const std::size_t from = rig.starter.log.encoded.size() + 1;
  rig.run_for(2s);
  ASSERT_GT(rig.starter.log.encoded.size(), from + 2);
  for (std::size_t i = from; i < rig.starter.log.encoded.size(); ++i) {
    EXPECT_GE(rig.starter.log.encoded[i].link_wait, 250ms) << i;
    EXPECT_LE(rig.starter.log.encoded[i].link_wait, 330ms) << i;
  }
}

// A link that falls behind the rate (the transport reports the picture's bytes still waiting)
// holds the next frame as the send budget does, whatever the budget's own count says; the frame
// that goes once it has caught up says how long it was held.
TEST(MainPicture, FramesWaitForWhatTheLinkStillHolds) {
  Rig rig;
  rig.starter.knobs->unit_bytes = 1000;
  rig.source().changing = true;
  rig.picture->set_main_bitrate(1'000'000, rig.now);  // 40 ms of it: 5,000 bytes
  rig.run_for(300ms);
  const std::size_t before = rig.starter.log.encoded.size();
  ASSERT_GT(before, 5u);
  rig.screen_waiting = 50'000;
  rig.run_for(400ms);
  EXPECT_EQ(rig.starter.log.encoded.size(), before) << "a frame went while the link held 400 ms of the rate";
  rig.screen_waiting = 4'000;
  rig.run_for(100ms);
  ASSERT_GT(rig.starter.log.encoded.size(), before);
  EXPECT_GE(rig.starter.log.encoded[before].link_wait, 350ms);
}

// While the smaller picture a fall stepped to is built, the larger one is not encoded: the link
// cannot carry its frames, and they would hold back the smaller picture's key frame. A build that
// takes longer than a quarter of a second lets the larger picture go on.
TEST(MainPicture, AFallHoldsTheLargerPictureWhileTheSmallerIsBuilt) {
  for (const Duration build : {100ms, 400ms}) {
    SCOPED_TRACE(build.count());
    Rig rig;
    rig.large_frames_at(6'000'000);
    // The screen rests long enough for the budget to empty, and moves again as the link falls.
    rig.source().changing = false;
    rig.run_for(300ms);
    rig.source().changing = true;
    rig.starter.hold_builds = true;
    const Instant fall = rig.now;
    rig.picture->set_main_bitrate(1'000'000, rig.now);
    rig.run_for(build);
    rig.starter.hold_builds = false;
    ASSERT_TRUE(rig.run_until_level(1, 1s));
    rig.run_for(500ms);  // a larger frame sent meanwhile holds the budget for 320 ms
    std::vector<std::uint32_t> widths;
    for (const auto& e : rig.starter.log.encoded)
      if (e.captured_at > fall) widths.push_back(e.width);
    ASSERT_FALSE(widths.empty());
    const auto larger = std::count(widths.begin(), widths.end(), 1920u);
    if (build < 250ms) {
      EXPECT_EQ(larger, 0);
      const auto keys = rig.key_times_after(fall);
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_LE(keys[0] - fall, build + 50ms) << "the smaller picture's key frame goes out once it is built";
    } else {
      EXPECT_GE(larger, 1);
    }
    EXPECT_EQ(widths.back(), 1440u);
  }
}

// A busy processor: frames whose capture and encoding take longer than the interval lower the
// frame rate first; when even 30 a second cannot hold them the picture steps down, and it steps
// back up only once the larger picture's work would fit.
TEST(MainPicture, SlowFrameWorkLowersTheRateThenThePicture) {
  Rig rig;
  rig.source().changing = true;
  rig.source().capture_work = 20ms;
  rig.run_for(1100ms);
  EXPECT_LT(rig.picture->feeder().frame_rate_ceiling(), 60u);
  EXPECT_GE(rig.picture->feeder().frame_rate_ceiling(), 45u);
  rig.run_for(3s);
  EXPECT_EQ(rig.picture->scale_level(), 0u) << "the lower rate holds the work";

  rig.source().capture_work = 45ms;
  auto down1 = rig.run_until_level(1, 10s);
  ASSERT_TRUE(down1);
  EXPECT_GE(*down1, 1500ms);  // two windows of a second over (the first began before the change)
  EXPECT_LE(*down1, 3100ms);
  EXPECT_EQ(rig.picture->feeder().frame_rate_ceiling(), 30u);
  EXPECT_EQ(rig.starter.settings.back().width, 1440u);
  ASSERT_TRUE(rig.run_until_level(2, 10s));

  // Work that would not fit the larger picture with room keeps the small one, whatever the link.
  rig.source().capture_work = 12ms;
  rig.run_for(20s);
  EXPECT_EQ(rig.picture->scale_level(), 2u);
  // Raised to the rate the work fills 60 % of (the encoding adds a little to the 12 ms).
  EXPECT_LE(rig.picture->feeder().frame_rate_ceiling(), 50u);
  EXPECT_GE(rig.picture->feeder().frame_rate_ceiling(), 45u);

  rig.source().capture_work = 3ms;
  auto up = rig.run_until_level(1, 20s);
  ASSERT_TRUE(up);
  EXPECT_EQ(rig.picture->feeder().frame_rate_ceiling(), 60u);
}

// A processor whose load comes and goes: each frame's work is what the load makes a full-size
// frame take, times the picture's area. The picture steps down when the work does not fit, and
// holds each size: after a step down a larger picture only once its work has fitted for 10 s,
// twice as long after every step up the load undid; after a step up no smaller one for 5 s.
// Counted over ten minutes: the steps, those of the last four minutes, and the key frames (one
// for each new encoder). The rule before counted 3, 4, 9 (4 late) and 10 (4 late) steps in the
// four bursty patterns.
TEST(MainPicture, SizeHoldsUnderALoadThatComesAndGoes) {
  struct Pattern {
    const char* name;
    std::function<Duration(Duration)> full_work;  // at a time since the start
    unsigned most_steps, most_late_steps;
    std::optional<unsigned> level_at_end;
  };
  auto bursts = [](Duration on, Duration off, Duration heavy, Duration light) {
    return [=](Duration t) { return t % (on + off) >= off ? heavy : light; };
  };
  // Load that changes at irregular times: heavy and light spells of 40-100 s.
  auto irregular = [](Duration t) {
    constexpr int spells[] = {40, 70, 55, 90, 45, 100, 60, 50, 80, 65, 40, 75};
    Duration end = 0s;
    for (int k = 0;; ++k) {
      end += std::chrono::seconds(spells[k % 12]);
      if (t < end) return k % 2 ? Duration(5ms) : Duration(45ms);
    }
  };
  const Pattern patterns[] = {
      {"steady overload: one step down to the size that fits", [](Duration) { return Duration(45ms); }, 1, 0, 1u},
      {"light all along", [](Duration) { return Duration(5ms); }, 0, 0, 0u},
      {"spikes shorter than the wait for a smaller picture", bursts(900ms, 9100ms, 60ms, 5ms), 0, 0, 0u},
      {"10 s on, 10 s off", bursts(10s, 10s, 45ms, 5ms), 1, 0, 1u},
      {"heavy enough for the smallest size in bursts", bursts(10s, 10s, 90ms, 5ms), 2, 0, 2u},
      {"60 s on, 60 s off", bursts(60s, 60s, 45ms, 5ms), 7, 2, std::nullopt},
      {"heavy and light spells of 40-100 s", irregular, 7, 1, std::nullopt},
      {"recovery: overloaded for 30 s, then light", [](Duration t) { return t < 30s ? Duration(90ms) : 5ms; }, 4, 0,
       0u},
  };
  constexpr double kArea[] = {1.0, 0.5625, 0.25};
  for (const auto& p : patterns) {
    Rig rig;
    rig.source().changing = true;
    const Instant start = rig.now;
    unsigned level = 0, steps = 0, late_steps = 0;
    while (rig.now - start < 10min) {
      const Duration t = rig.now - start;
      rig.source().capture_work = std::chrono::duration_cast<Duration>(p.full_work(t) * kArea[level]);
      rig.step();
      if (rig.picture->scale_level() != level) {
        level = rig.picture->scale_level();
        ++steps;
        if (t >= 6min) ++late_steps;
      }
    }
    EXPECT_LE(steps, p.most_steps) << p.name;
    EXPECT_LE(late_steps, p.most_late_steps) << p.name;
    if (p.level_at_end) {
      EXPECT_EQ(level, *p.level_at_end) << p.name;
    }
    EXPECT_LE(rig.key_times_after(start).size(), steps + 1) << p.name;
  }
}

// The larger picture's work is estimated from what it took when the picture last left it, not
// from the area alone: a size whose frames took three times the smaller one's (capture at full
// size, say) does not come back on work that would fit by the area.
TEST(MainPicture, StepUpUsesTheMeasuredWorkOfTheLargerSize) {
  Rig rig;
  rig.source().changing = true;
  // Frames at full size take three times as long as at 3/4, not 1.78 times.
  auto run = [&](Duration d, Duration full) {
    const Instant end = rig.now + d;
    while (rig.now < end) {
      rig.source().capture_work = rig.picture->scale_level() == 0 ? full : full / 3;
      rig.step();
    }
  };
  run(10s, 45ms);
  ASSERT_EQ(rig.picture->scale_level(), 1u);
  ASSERT_TRUE(rig.picture->frame_work().measured_ratio(1));
  EXPECT_GT(*rig.picture->frame_work().measured_ratio(1), 2.5);
  // 7.5 ms at 3/4: 13.3 ms at full size by the area (fits half of 33.3 ms), 22.5 ms as
  // measured (does not).
  run(60s, 22500us);
  EXPECT_EQ(rig.picture->scale_level(), 1u);
  // 4 ms at 3/4: 12 ms as measured, which fits.
  run(30s, 12ms);
  EXPECT_EQ(rig.picture->scale_level(), 0u);
}

// And its bit rate from what its frames took when the picture left it, when that is less than
// the area's estimate: frames of the same size at either size (moving content in part of the
// screen) come back once the work allows. At 60 frames a second, frames of 2,500 bytes make
// 1.2 Mbit/s, under 0.7 of the 2 Mbit/s; by the area they would make 2.1 at full size.
TEST(MainPicture, StepUpUsesTheMeasuredBitRateOfTheLargerSize) {
  Rig rig;
  rig.source().changing = true;
  rig.starter.knobs->unit_bytes = 2'500;
  auto run = [&](Duration d, Duration full) {
    const Instant end = rig.now + d;
    while (rig.now < end) {
      rig.source().capture_work = rig.picture->scale_level() == 0 ? full : full * 9 / 16;
      rig.step();
    }
  };
  run(10s, 45ms);
  ASSERT_EQ(rig.picture->scale_level(), 1u);
  run(14s, 5ms);  // the frame rate back at 60; the work has not fitted for long enough yet
  (void)rig.frames();
  run(1s, 5ms);
  double bits = 0;
  for (const auto& frame : rig.frames()) bits += 8.0 * static_cast<double>(frame.frame->data.size());
  ASSERT_EQ(rig.picture->scale_level(), 1u);
  ASSERT_GT(bits * 16 / 9, 0.7 * 2e6) << "the area's estimate would fit";
  ASSERT_LT(bits, 0.7 * 2e6);
  run(60s, 5ms);
  EXPECT_EQ(rig.picture->scale_level(), 0u);
}

// The upgrade backoff: 5 s, doubled (up to 40 s) whenever the picture steps down within 30 s
// of an upgrade; an upgrade needs the backoff to pass.
TEST(MainPicture, BackoffDoublesUpToFortySecondsAndResets) {
  Rig rig;
  rig.source().changing = true;
  auto cycle = [&](Duration expected, Duration fast_before = 0s) {
    rig.starter.knobs->unit_bytes = 1000;
    rig.run_for(fast_before);
    rig.starter.knobs->unit_bytes = 60'000;
    ASSERT_TRUE(rig.run_until_level(1, 10s));
    EXPECT_EQ(rig.picture->upgrade_backoff(), expected);
    rig.starter.knobs->unit_bytes = 1000;
    auto up = rig.run_until_level(0, 60s);
    ASSERT_TRUE(up);
    EXPECT_GE(*up, expected);
  };
  for (Duration expected : {5s, 10s, 20s, 40s, 40s}) cycle(expected);
  cycle(5s, 31s);  // the last upgrade is more than 30 s old
}

// Stepping up estimates the bit rate of the larger picture from the achieved one (times the
// area ratio of the two levels) and wants it at most 0.7 of the main bitrate (1.4 Mbit/s of
// 2 Mbit/s). The screen changes ten times a second, so the achieved rate is 80 x unit bits/s:
// from 3/4 the limit is 787,500 bit/s (9,843 bytes a unit), from 1/2 it is 622,222 bit/s
// (7,777 bytes); a window of just over 1 s may hold an eleventh unit. Below the limit the
// picture steps up after the 5 s backoff; above it, it keeps its size.
TEST(MainPicture, StepUpEstimatesTheLargerPictureNearTheLimit) {
  struct Case {
    unsigned level;
    std::size_t unit_bytes;
    bool steps_up;
  };
  const Case cases[] = {
      {1, 8'000, true}, {1, 11'000, false}, {2, 6'000, true}, {2, 8'500, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.starter.knobs->unit_bytes = 60'000;
    rig.source().changing = true;
    ASSERT_TRUE(rig.run_until_level(1, 10s));
    if (c.level == 2) {
      ASSERT_TRUE(rig.run_until_level(2, 10s));
    }
    rig.source().changing = false;
    rig.starter.knobs->unit_bytes = c.unit_bytes;
    std::optional<unsigned> left;  // the first level the picture went to from c.level
    for (int tick = 0; tick < 1500 && !left; ++tick) {  // 15 s
      if (tick % 10 == 0) rig.source().changed = true;
      rig.step();
      if (rig.picture->scale_level() != c.level) left = rig.picture->scale_level();
    }
    if (c.steps_up)
      EXPECT_EQ(left, std::optional<unsigned>(c.level - 1)) << c.level << " " << c.unit_bytes;
    else
      EXPECT_EQ(left, std::nullopt) << c.level << " " << c.unit_bytes;
  }
}

// A scale change that cannot be carried out leaves the picture at its size.
TEST(MainPicture, AbandonedScaleChangeKeepsThePictureSize) {
  enum class Fault { SoftwareAfterHardware, BuildFails, SetScaleFails };
  for (Fault fault : {Fault::SoftwareAfterHardware, Fault::BuildFails, Fault::SetScaleFails}) {
    Rig rig;
    rig.starter.knobs->unit_bytes = 60'000;
    rig.source().changing = true;
    rig.run_for(500ms);
    ASSERT_EQ(rig.starter.settings.size(), 1u);
    switch (fault) {
      case Fault::SoftwareAfterHardware: rig.starter.next_software = true; break;
      case Fault::BuildFails: rig.starter.fail = true; break;
      case Fault::SetScaleFails: rig.source().fail_scale = true; break;
    }
    rig.run_for(5s);
    EXPECT_GE(rig.starter.settings.size(), 2u);  // the change was tried
    EXPECT_EQ(rig.starter.settings[1].width, 1440u);
    EXPECT_EQ(rig.picture->scale_level(), 0u);
    EXPECT_EQ(rig.source().output_size().first, 1920u);
    EXPECT_TRUE(rig.picture->has_encoder());
    EXPECT_EQ(rig.stats.last_width, 1920u);
  }
}

}  // namespace
}  // namespace vq::engine
