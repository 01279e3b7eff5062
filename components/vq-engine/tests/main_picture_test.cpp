#include "vq-engine/main_picture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "fake_picture.hpp"
#include "recording_host.hpp"
#include "vq-transport/channel.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
using media::Duration;
using media::Instant;
using testing::FakeStarter;
using testing::RecordingHost;
using testing::ScriptedCapture;
using testing::ScriptedCaptureFactory;
using transport::DriverInput;

// One pipeline on a virtual clock, stepped in 10 ms rounds.
struct Rig : testing::PictureBench {
  std::unique_ptr<MainPicturePipeline> picture;
  PictureRound round{{"tech"}, {"tech"}, std::nullopt, {}};

  Rig() {
    *factory.displays = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}, {3, 3200, 0, 800, 600, false}};
    picture = std::make_unique<MainPicturePipeline>(deps(), now);
    EXPECT_TRUE(picture->open_and_start(now));
  }
  ScriptedCapture& capture() { return *factory.last; }
  testing::ScriptedSource& source() { return capture().source; }
  // The screen changes all the time, also on displays switched to later.
  void keep_changing() {
    factory.changing = true;
    source().changing = true;
  }
  void step() {
    now += 10ms;
    picture->picture_step(round, now);
  }
  void run_for(Duration d) {
    const Instant end = now + d;
    while (now < end) step();
  }
  // A second of a changing screen in frames of 40 KB at this rate: a fall under what they need
  // steps the picture down.
  void large_frames_at(std::uint32_t bitrate) {
    starter.knobs->unit_bytes = 40'000;
    picture->set_main_bitrate(bitrate, now);
    source().changing = true;
    run_for(1s);
  }
  // Runs until the committed scale level is `level`; the time it took, or none within `limit`.
  std::optional<Duration> run_until_level(unsigned level, Duration limit) {
    const Instant start = now, end = now + limit;
    while (now < end) {
      step();
      if (picture->scale_level() == level) return now - start;
    }
    return std::nullopt;
  }
  std::vector<transport::command::SendScreenFrame> frames() {
    std::vector<transport::command::SendScreenFrame> f;
    while (auto item = sent.try_recv())
      if (auto* cmd = std::get_if<transport::TransportCommand>(&*item))
        if (auto* frame = std::get_if<transport::command::SendScreenFrame>(cmd)) f.push_back(*frame);
    return f;
  }
  std::vector<Instant> key_times_after(Instant from) const {
    std::vector<Instant> t;
    for (const auto& e : starter.log.encoded)
      if (e.key && e.captured_at > from) t.push_back(e.captured_at);
    return t;
  }
};

TEST(MainPicture, FirstFrameBuildsTheEncoderAndGoesOutAsKeyFrame) {
  Rig rig;
  rig.source().changed = true;
  rig.step();
  ASSERT_EQ(rig.starter.settings.size(), 1u);
  const auto& s = rig.starter.settings[0];
  EXPECT_EQ(std::tie(s.qp_set, s.width, s.height, s.fps, s.bitrate),
            std::make_tuple(0u, 1920u, 1080u, 60u, kInitialMainBitrate));
  auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].frame->key_frame);
  EXPECT_EQ(frames[0].peers, (std::vector<std::string>{"tech"}));
  EXPECT_EQ(rig.stats.frames_sent, 1u);
  EXPECT_EQ(rig.stats.key_frames_sent, 1u);
  EXPECT_EQ(rig.stats.last_width, 1920u);
  EXPECT_TRUE(rig.stats.capturing);
}

// Frames go to the current recipients the transport knows as peers; to nobody else.
TEST(MainPicture, FramesGoToRecipientsThatAreKnownPeers) {
  struct Case {
    std::vector<ParticipantId> recipients;
    std::set<ParticipantId> known;
    std::vector<std::string> expected;  // empty: nothing sent
  };
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, {"a", "b"}},
      {{"a", "b"}, {"b", "c"}, {"b"}},
      {{"a"}, {}, {}},
      {{}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.round.recipients = c.recipients;
    rig.round.known_peers = c.known;
    rig.source().changed = true;
    rig.step();
    auto frames = rig.frames();
    if (c.expected.empty()) {
      EXPECT_TRUE(frames.empty());
      EXPECT_EQ(rig.stats.frames_sent, 0u);
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].peers, c.expected);
    }
  }
}

// Forced key frames are at least 700 ms apart; a request within that time waits, and two
// requests before it is carried out give one key frame.
TEST(MainPicture, KeyFramesOnRequestKeepTheirSpacing) {
  struct Case {
    Duration gap;            // between the two requests
    Duration second_after;   // the second key frame after the first
  };
  const Case cases[] = {{200ms, 700ms}, {690ms, 700ms}, {700ms, 700ms}, {1000ms, 1000ms}};
  for (const auto& c : cases) {
    Rig rig;
    rig.source().changed = true;
    rig.run_for(100ms);
    const Instant start = rig.now;
    rig.picture->request_key_frame();
    rig.run_for(c.gap);
    rig.picture->request_key_frame();
    rig.run_for(2s);
    const auto keys = rig.key_times_after(start);
    ASSERT_EQ(keys.size(), 2u) << c.gap.count();
    EXPECT_EQ(keys[0], start + 10ms);
    EXPECT_EQ(keys[1] - keys[0], c.second_after) << c.gap.count();
    EXPECT_EQ(rig.stats.key_frames_forced, 2u);
    EXPECT_FALSE(rig.picture->key_frame_wanted());
  }
}

TEST(MainPicture, RequestsWithinTheSpacingGiveOneKeyFrame) {
  Rig rig;
  rig.source().changed = true;
  rig.run_for(100ms);
  const Instant start = rig.now;
  rig.picture->request_key_frame();
  rig.step();
  for (int i = 0; i < 5; ++i) {
    rig.picture->request_key_frame();
    rig.run_for(100ms);
  }
  rig.run_for(2s);
  const auto keys = rig.key_times_after(start);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1] - keys[0], 700ms);
}

// A still picture is encoded again 250, 500, ..., 2500 ms after it was captured, as delta
// frames stamped with the time of sending, unless the encoder runs at a constant quantiser; after
// that (and at a constant quantiser from the start) it is sent again every 2 s, so that the viewer
// never goes long enough without a frame to ask for a key frame.
TEST(MainPicture, StillScreenIsResentTenTimesThenKeptAlive) {
  struct Case {
    media::RateMode mode;
    std::vector<Duration> again;  // after the first frame, within 7 s
  };
  std::vector<Duration> rate_controlled;
  for (int k = 1; k <= 10; ++k) rate_controlled.push_back(k * 250ms);
  rate_controlled.push_back(4500ms);
  rate_controlled.push_back(6500ms);
  for (const auto& c : {Case{media::RateMode::Cbr, rate_controlled}, Case{media::RateMode::PeakVbr, rate_controlled},
                        Case{media::RateMode::ConstantQp, {2000ms, 4000ms, 6000ms}}}) {
    Rig rig;
    rig.starter.knobs->rate_mode = c.mode;
    rig.source().changed = true;
    rig.step();
    const Instant t0 = rig.now;
    rig.run_for(7s);
    const auto& encoded = rig.starter.log.encoded;
    ASSERT_EQ(encoded.size(), 1 + c.again.size());
    EXPECT_TRUE(encoded[0].key);
    for (std::size_t k = 1; k < encoded.size(); ++k) {
      EXPECT_EQ(encoded[k].captured_at, t0 + c.again[k - 1]);
      EXPECT_FALSE(encoded[k].key);
    }
  }
}

// Without work waiting, a round waits 16 ms for the screen; once the picture has been still for a
// second it waits up to 100 ms, but never past the next re-send or display check, and a change
// in between is taken at once.
TEST(MainPicture, StillPictureWaitsLongerForTheScreen) {
  Rig rig;
  std::vector<std::pair<Instant, Duration>> waits;
  rig.source().on_wait = [&](Duration d) { waits.emplace_back(rig.now, d); };
  rig.source().changed = true;
  rig.step();
  const Instant t0 = rig.now;
  rig.run_for(6s);
  ASSERT_FALSE(waits.empty());
  for (const auto& [at, wait] : waits) {
    EXPECT_GE(wait, 1ms);
    EXPECT_LE(wait, 100ms);
    if (at - t0 < 1s) {
      EXPECT_LE(wait, 16ms);
    }
  }
  // Past the re-sends (2.5 s) the next one is the keep-alive at 4.5 s: rounds in between wait
  // longer than 16 ms, and none waits past it.
  bool longer = false;
  for (const auto& [at, wait] : waits) {
    if (at - t0 > 2600ms && at - t0 < 4400ms && wait > 16ms) longer = true;
    if (at - t0 < 4500ms && wait > 16ms) {
      EXPECT_LE(at + wait, t0 + 4500ms + 16ms);
    }
  }
  EXPECT_TRUE(longer);
  // A key frame request goes back to short waits until it is served.
  waits.clear();
  rig.picture->request_key_frame();
  rig.step();
  ASSERT_FALSE(waits.empty());
  EXPECT_LE(waits.front().second, 16ms);
  // A viewer that draws the cursor itself is told its moves by the rounds: while the pointer
  // moves, and until its resting place has been sent again 150 ms later, the rounds stay short.
  auto shape = std::make_shared<media::CursorImage>();
  shape->width = shape->height = 16;
  shape->pitch = 64;
  shape->pixels.assign(16 * 64, 0);
  rig.source().cursor = {shape, 10, 10, 1, true};
  rig.round.cursor.recipients = {"tech"};
  rig.round.cursor.local_cursor = {"tech"};
  rig.run_for(1s);
  waits.clear();
  // The round of the first move still waited long: the capture ends that wait on the move.
  const Instant first_move = rig.now + 10ms;
  for (int k = 0; k < 20; ++k) {
    rig.source().cursor.x += 5;
    rig.step();
  }
  const Instant stopped = rig.now;
  rig.run_for(1s);
  ASSERT_FALSE(waits.empty());
  bool longer_again = false;
  for (const auto& [at, wait] : waits) {
    if (at > first_move && at <= stopped + 150ms) {
      EXPECT_LE(wait, 16ms);
    }
    if (at > stopped + 200ms && wait > 16ms) longer_again = true;
  }
  EXPECT_TRUE(longer_again);
}

TEST(MainPicture, NewFrameStartsTheResendsAfresh) {
  Rig rig;
  rig.source().changed = true;
  rig.step();
  rig.run_for(3s);  // all ten re-sends done
  ASSERT_EQ(rig.starter.log.encoded.size(), 11u);
  rig.source().changed = true;
  rig.step();
  const Instant t1 = rig.now;
  rig.run_for(600ms);
  const auto& encoded = rig.starter.log.encoded;
  ASSERT_EQ(encoded.size(), 14u);
  EXPECT_EQ(encoded[11].captured_at, t1);
  EXPECT_EQ(encoded[12].captured_at, t1 + 250ms);
  EXPECT_EQ(encoded[13].captured_at, t1 + 500ms);
  // A key frame request after the re-sends still sends the picture once more.
  rig.run_for(3s);
  const auto before = encoded.size();
  rig.picture->request_key_frame();
  rig.step();
  ASSERT_EQ(encoded.size(), before + 1);
  EXPECT_TRUE(encoded.back().key);
}

// A slow link: units of 60 kB against 2 Mbit/s leave frames waiting for the send budget and
// fewer than 12 frames a second go out.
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

TEST(MainPicture, SoftwareEncoderMayReplaceSoftwareOne) {
  Rig rig;
  rig.starter.knobs->hardware = false;
  rig.starter.knobs->unit_bytes = 60'000;
  rig.source().changing = true;
  ASSERT_TRUE(rig.run_until_level(1, 10s));
}

TEST(MainPicture, ScaleChangeWaitsForItsEncoder) {
  Rig rig;
  rig.starter.knobs->unit_bytes = 60'000;
  rig.source().changing = true;
  rig.run_for(500ms);
  rig.starter.hold_builds = true;
  rig.run_for(10s);
  EXPECT_EQ(rig.picture->scale_level(), 0u);
  EXPECT_EQ(rig.starter.settings.size(), 2u);  // one change at a time
  EXPECT_EQ(rig.stats.last_width, 1920u);
  rig.starter.hold_builds = false;
  rig.run_for(100ms);
  EXPECT_EQ(rig.picture->scale_level(), 1u);
  EXPECT_EQ(rig.stats.last_width, 1440u);
}

TEST(MainPicture, EncoderBuildFailureStopsTheCaptureOrLeavesAv1) {
  {
    Rig rig;
    rig.starter.fail = true;
    rig.source().changed = true;
    rig.step();
    EXPECT_FALSE(rig.picture->has_capture());
    EXPECT_EQ(rig.picture->retry_at(), rig.now + 2s);
    EXPECT_FALSE(rig.stats.capturing);
  }
  {
    Rig rig;
    rig.capture().supports_av1 = true;
    rig.picture->choose_codec(true);
    EXPECT_TRUE(rig.picture->use_av1());
    EXPECT_EQ(rig.capture().av1_value, 1);
    rig.starter.fail = true;
    rig.source().changed = true;
    rig.step();
    EXPECT_TRUE(rig.picture->has_capture());
    EXPECT_TRUE(rig.picture->av1_failed());
    EXPECT_EQ(rig.stats.encoder_failures, 1u);
    rig.picture->choose_codec(true);
    EXPECT_FALSE(rig.picture->use_av1());
    EXPECT_EQ(rig.capture().av1_value, 0);
    rig.starter.fail = false;
    rig.source().changed = true;
    rig.step();
    EXPECT_EQ(rig.frames().size(), 1u);
  }
}

TEST(MainPicture, CodecChoice) {
  struct Case {
    bool every_peer_av1, supported, want;
  };
  for (const auto& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    Rig rig;
    rig.capture().supports_av1 = c.supported;
    rig.source().changed = true;
    rig.step();
    rig.picture->choose_codec(c.every_peer_av1);
    EXPECT_EQ(rig.picture->use_av1(), c.want);
    EXPECT_EQ(rig.stats.av1_in_use, c.want);
    EXPECT_EQ(rig.picture->has_encoder(), !c.want);  // a codec change drops the encoder
  }
}

TEST(MainPicture, EncoderFailuresAndStallsRebuildTheEncoder) {
  {
    Rig rig;
    rig.source().changed = true;
    rig.step();
    rig.starter.knobs->fail_encode = true;
    rig.source().changed = true;
    rig.run_for(50ms);
    EXPECT_FALSE(rig.picture->has_encoder());
    EXPECT_EQ(rig.stats.encoder_failures, 1u);
    rig.starter.knobs->fail_encode = false;
    rig.source().changed = true;
    rig.step();
    EXPECT_TRUE(rig.picture->has_encoder());
    EXPECT_EQ(rig.starter.settings.size(), 2u);
  }
  {
    Rig rig;
    rig.starter.knobs->hold_output = true;
    rig.source().changed = true;
    rig.step();
    rig.run_for(1s);
    EXPECT_TRUE(rig.picture->has_encoder());
    rig.run_for(20ms);
    EXPECT_FALSE(rig.picture->has_encoder());
    EXPECT_EQ(rig.stats.encoder_stalls, 1u);
  }
}

TEST(MainPicture, LockedScreenPausesUntilTheNextFrame) {
  Rig rig;
  rig.source().changed = true;
  rig.step();
  rig.source().scripted.push_back(media::NoFrame{media::NoFrameReason::Locked});
  rig.step();
  EXPECT_EQ(rig.pause.reason, kPauseLocked);
  EXPECT_TRUE(rig.stats.no_picture);
  rig.step();
  EXPECT_EQ(rig.pause.reason, kPauseLocked);  // an unchanged screen keeps the pause
  rig.source().changed = true;
  rig.step();
  EXPECT_EQ(rig.pause.reason, kPauseUnspecified);
  EXPECT_FALSE(rig.stats.no_picture);
}

TEST(MainPicture, CaptureErrorOrEndedSessionStopsTheCapture) {
  {
    Rig rig;
    rig.source().scripted.push_back(media::CaptureError{});
    rig.step();
    EXPECT_FALSE(rig.picture->has_capture());
    EXPECT_EQ(rig.picture->retry_at(), rig.now + 2s);
    EXPECT_EQ(rig.stats.capture_stopped_ms, std::uint64_t(10));
  }
  {
    Rig rig;
    rig.source().changed = true;
    rig.step();
    rig.host.ended = true;
    rig.step();
    EXPECT_FALSE(rig.picture->has_capture());
    EXPECT_FALSE(rig.picture->retry_at());
  }
}

// A capture that fails while the picture runs is told once per message, also when it cannot be
// opened again; the first frame after it says the picture is back.
TEST(MainPicture, ACaptureThatFailsMidSessionIsToldUntilAFrameComesAgain) {
  Rig rig;
  rig.source().changed = true;
  rig.step();
  EXPECT_TRUE(rig.capture_failures.empty()) << "a capture that delivers";
  rig.source().scripted.push_back(media::CaptureError::failed("screen cast picture"));
  rig.step();
  ASSERT_FALSE(rig.picture->has_capture());
  using Told = std::vector<std::optional<std::string>>;
  EXPECT_EQ(rig.capture_failures, Told{"screen cast picture failed (0x00000000)"});
  rig.factory.failing = {1};
  rig.now += 2s;
  EXPECT_FALSE(rig.picture->open_and_start(rig.now));
  rig.now += 2s;
  EXPECT_FALSE(rig.picture->open_and_start(rig.now));
  EXPECT_EQ(rig.capture_failures, (Told{"screen cast picture failed (0x00000000)", "cannot open"}))
      << "a new message is told, the same one not again";
  rig.factory.failing.clear();
  rig.now += 2s;
  ASSERT_TRUE(rig.picture->open_and_start(rig.now));
  rig.step();
  EXPECT_EQ(rig.capture_failures.size(), 2u) << "open, but no picture yet";
  rig.source().changed = true;
  rig.step();
  rig.source().changed = true;
  rig.step();
  EXPECT_EQ(rig.capture_failures, (Told{"screen cast picture failed (0x00000000)", "cannot open", std::nullopt}));
}

TEST(MainPicture, DisplaysArePublishedBeforeTheFirstFrame) {
  Rig rig;
  EXPECT_TRUE(rig.picture->displays().dirty);
  EXPECT_EQ(rig.picture->displays().current, 1u);
  rig.source().changed = true;
  rig.step();
  EXPECT_FALSE(rig.picture->displays().dirty);
  std::lock_guard lock(rig.shared.mutex);
  EXPECT_EQ(rig.shared.current, 1u);
}

// A display choice is carried out at once, or 300 ms after the last switch; a later choice
// replaces one still waiting.
TEST(MainPicture, DisplayChoicesKeepTheirSpacing) {
  Rig rig;
  rig.keep_changing();
  rig.step();
  rig.picture->select_display("tech", 2);
  rig.step();
  const Instant switched = rig.now;
  EXPECT_EQ(rig.picture->displays().current, 2u);
  EXPECT_EQ(rig.picture->displays().switched_by, "tech");
  rig.picture->select_display("tech", 3);
  rig.run_for(100ms);
  rig.picture->select_display("tech", 1);
  while (rig.now < switched + 300ms) {
    rig.step();
    EXPECT_EQ(rig.picture->displays().current, 2u);
  }
  rig.step();
  EXPECT_EQ(rig.picture->displays().current, 1u);
  EXPECT_EQ(rig.factory.opened,
            (std::vector<std::optional<uint32_t>>{std::nullopt, 2u, 1u}));  // display 3 never opened
  rig.frames();
  rig.run_for(50ms);
  ASSERT_FALSE(rig.frames().empty());
  std::lock_guard lock(rig.shared.mutex);
  EXPECT_EQ(rig.shared.current, 1u);
  EXPECT_EQ(rig.shared.switched_by, "tech");
}

TEST(MainPicture, DisplayChoiceNeedsRecipientAndLease) {
  struct Case {
    std::optional<ParticipantId> lease_holder;
    std::vector<ParticipantId> recipients;
    bool switched;
  };
  const Case cases[] = {
      {std::nullopt, {"tech"}, true},
      {"tech", {"tech"}, true},
      {"other", {"tech", "other"}, false},
      {std::nullopt, {"other"}, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.round.lease_holder = c.lease_holder;
    rig.round.recipients = c.recipients;
    rig.source().changed = true;
    rig.step();
    rig.picture->select_display("tech", 2);
    rig.step();
    EXPECT_EQ(rig.picture->displays().current, c.switched ? 2u : 1u);
    rig.run_for(1s);  // a dropped choice stays dropped
    EXPECT_EQ(rig.picture->displays().current, c.switched ? 2u : 1u);
  }
}

// The shown display goes away: after 1 s the picture moves to the primary display, and the
// Displays event that follows names no participant.
TEST(MainPicture, RemovedDisplayMovesThePictureToThePrimaryOne) {
  Rig rig;
  rig.keep_changing();
  rig.step();
  rig.picture->select_display("tech", 3);
  rig.step();
  ASSERT_EQ(rig.picture->displays().current, 3u);
  rig.run_for(100ms);
  *rig.factory.displays = {{2, 0, 0, 1280, 1024, false}, {1, 1280, 0, 1920, 1080, true}};
  const Instant removed = rig.now;
  while (rig.picture->displays().current == 3u && rig.now < removed + 10s) rig.step();
  EXPECT_EQ(rig.picture->displays().current, 1u);
  EXPECT_GE(rig.now - removed, 1s);
  EXPECT_LE(rig.now - removed, 4s);  // two list checks, 2 s apart
  EXPECT_TRUE(rig.picture->displays().switched_by.empty());
  rig.run_for(50ms);
  std::lock_guard lock(rig.shared.mutex);
  EXPECT_EQ(rig.shared.current, 1u);
  EXPECT_TRUE(rig.shared.switched_by.empty());
}

TEST(MainPicture, ChangedDisplayListIsPublishedAtTheNextCheck) {
  Rig rig;
  rig.source().changed = true;
  rig.step();
  rig.factory.displays->push_back({4, 4000, 0, 640, 480, false});
  rig.factory.displays->push_back({65, 5000, 0, 640, 480, false});  // never listed
  rig.run_for(1900ms);
  {
    std::lock_guard lock(rig.shared.mutex);
    EXPECT_EQ(rig.shared.table.size(), 3u);
  }
  rig.run_for(200ms);
  std::lock_guard lock(rig.shared.mutex);
  EXPECT_EQ(rig.shared.table.size(), 4u);
  EXPECT_EQ(rig.picture->displays().table.size(), 4u);
}

// A failed switch goes back to the display shown before.
TEST(MainPicture, FailedSwitchReopensThePreviousDisplay) {
  Rig rig;
  rig.source().changed = true;
  rig.step();
  rig.factory.failing = {2};
  rig.picture->select_display("tech", 2);
  rig.step();
  EXPECT_TRUE(rig.picture->has_capture());
  EXPECT_EQ(rig.picture->displays().current, 1u);
}

// A quality change of the encoder sends the last picture again at once, as a key frame.
TEST(MainPicture, QualityChangeResendsAsKeyFrame) {
  Rig rig;
  rig.starter.knobs->rate_mode = media::RateMode::ConstantQp;
  rig.source().changed = true;
  rig.step();
  rig.run_for(100ms);
  ASSERT_EQ(rig.starter.log.encoded.size(), 1u);
  rig.starter.knobs->quality_changes = 1;
  rig.step();
  ASSERT_EQ(rig.starter.log.encoded.size(), 2u);
  EXPECT_TRUE(rig.starter.log.encoded[1].key);
  EXPECT_EQ(rig.stats.key_frames_forced, 0u);  // not a requested key frame
}

// A codec change while a scale change waits for its encoder cancels the scale change.
TEST(MainPicture, CodecChangeCancelsAPendingScaleChange) {
  Rig rig;
  rig.starter.knobs->unit_bytes = 60'000;
  rig.keep_changing();
  rig.run_for(500ms);
  rig.starter.hold_builds = true;
  rig.run_for(5s);
  ASSERT_EQ(rig.starter.settings.size(), 2u);  // the scale change's encoder is being built
  rig.capture().supports_av1 = true;
  rig.picture->choose_codec(true);
  rig.starter.hold_builds = false;
  rig.starter.knobs->unit_bytes = 1000;
  rig.run_for(500ms);
  EXPECT_EQ(rig.picture->scale_level(), 0u);
  EXPECT_EQ(rig.source().output_size().first, 1920u);
  EXPECT_EQ(rig.stats.last_width, 1920u);
}

// The production starter builds on the encoder's own thread.
TEST(ThreadedEncoderStarter, BuildsThroughTheFactory) {
  struct Factory : media::EncoderFactory {
    media::EncoderSettings settings;
    testing::EncoderLog& log;
    Factory(media::EncoderSettings s, testing::EncoderLog& l) : settings(s), log(l) {}
    Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> create_encoder() override {
      if (settings.width == 0) return err(media::EncoderError::no_encoder());
      return std::unique_ptr<media::VideoEncoder>(std::make_unique<testing::FakeEncoder>(
          settings.width, settings.height, std::make_shared<testing::FakeEncoder::Knobs>(), log));
    }
  };
  testing::EncoderLog log;
  auto starter = threaded_encoder_starter([&](media::ScreenCapture&, const media::EncoderSettings& s) {
    return std::unique_ptr<media::EncoderFactory>(std::make_unique<Factory>(s, log));
  });
  media::Instant now{};
  testing::ScriptedCapture capture(now, std::make_shared<std::vector<media::DisplayInfo>>(), 1);
  auto built = starter->start_encoder(capture, {0, 0, 640, 480, 60, 1'000'000})->take();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built.value()->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  auto failed = starter->start_encoder(capture, {0, 0, 0, 0, 60, 1'000'000})->take();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, media::EncoderError::Kind::NoEncoder);
}

}  // namespace
}  // namespace vq::engine
