#include "vq-engine/main_picture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "main_picture_rig.hpp"

namespace vq::engine {
namespace {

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

// Forced key frames are at least 300 ms apart; a request within that time waits, and two
// requests before it is carried out give one key frame.
TEST(MainPicture, KeyFramesOnRequestKeepTheirSpacing) {
  struct Case {
    Duration gap;            // between the two requests
    Duration second_after;   // the second key frame after the first
  };
  const Case cases[] = {{100ms, 300ms}, {290ms, 300ms}, {300ms, 300ms}, {1000ms, 1000ms}};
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
    rig.run_for(50ms);
  }
  rig.run_for(2s);
  const auto keys = rig.key_times_after(start);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1] - keys[0], 300ms);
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
