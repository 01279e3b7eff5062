/*
 * Runs a whole window stream on the test's own thread, with a fake display, fake encoder,
 * recording host and virtual clock. Captures and sleeps both move that clock, and their hooks are
 * where a test changes the shared control flags in mid-run. Commands pile up in an unbounded
 * channel and are examined after the stream has returned. The cases cover pacing, viewer
 * filtering, failure statuses, holding, a predecessor that never ends, and the frame rate for a
 * given bitrate.
 */
#include "vq-engine/window_stream.hpp"

#include <gtest/gtest.h>

#include "fake_capture.hpp"
#include "fake_picture.hpp"
#include "recording_host.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace cmd = transport::command;
using testing::EncoderLog;
using testing::FakeEncoder;
using testing::RecordingHost;

// A virtual clock whose sleeps the test can watch.
class HookClock final : public media::Clock {
 public:
  media::Instant now() override { return inner_.now(); }
  // Returns at once after moving the virtual time. The hook runs last, on the stream's own thread,
  // so it sees the new time and its changes are in place before the stream continues.
  void sleep_for(media::Duration d) override {
    inner_.advance(d);
    if (on_sleep) on_sleep();
  }
  // Moves time without calling the hook, so time spent in captures is not counted as a sleep.
  void advance(media::Duration d) { inner_.advance(d); }
  std::function<void()> on_sleep;

 private:
  media::ManualClock inner_;
};

// A display that shows a new picture at every call, on the test's virtual clock.
class ChangingSource final : public media::FrameSource {
 public:
  ChangingSource(HookClock& clock, std::function<void(int)> on_call) : clock_(clock), on_call_(std::move(on_call)) {}
  std::uint32_t width = 1024, height = 768;
  std::pair<uint32_t, uint32_t> output_size() const override { return {width, height}; }
  std::pair<uint32_t, uint32_t> scaled_size(uint32_t, uint32_t) const override { return {width, height}; }
  // Uses up the whole timeout and always delivers a frame. The callback runs before the frame is
  // returned, so a flag set at call n is already visible when the stream receives frame n.
  media::FrameOutcome next_frame(media::Duration timeout) override {
    clock_.advance(timeout);
    on_call_(++calls_);
    return media::CapturedFrame{{}, clock_.now(), width, height};
  }
  Result<void, media::CaptureError> set_scale(uint32_t, uint32_t) override { return {}; }
  void set_local_cursor(bool) override {}
  media::CursorState cursor_state() override { return {}; }

 private:
  HookClock& clock_;
  std::function<void(int)> on_call_;
  int calls_ = 0;
};

using OneCapture = testing::FakeCaptureOf<ChangingSource>;

struct Rig {
  std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<PictureStats> picture = std::make_shared<PictureStats>();
  std::shared_ptr<WindowStreamControl> control = std::make_shared<WindowStreamControl>(1'000'000);
  std::shared_ptr<StreamDone> done = std::make_shared<StreamDone>();
  // Starts at 1 to stand for the stream under test, which has to bring it back to 0 however it
  // ends.
  std::shared_ptr<std::atomic<std::uint32_t>> live = std::make_shared<std::atomic<std::uint32_t>>(1);
  std::shared_ptr<std::atomic<std::uint64_t>> frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<FakeEncoder::Knobs> knobs = std::make_shared<FakeEncoder::Knobs>();
  EncoderLog log;
  std::vector<media::EncoderSettings> built;
  transport::Receiver<transport::DriverInput> sent;
  // The display the opened capture reports. It matches the display 2 requested in run(); another
  // value or none makes the stream fail.
  std::optional<uint32_t> captured = 2;
  bool open_fails = false;
  // The number of captures after which stop is set. Since run() blocks the test's thread, a stream
  // that never stops would hang the test.
  int stop_after = 200;
  std::function<void(int)> on_call = [](int) {};

  class Factory final : public media::CaptureFactory {
   public:
    explicit Factory(Rig& rig) : rig_(rig) {}
    // Ignores the requested display, which lets a test stage a mismatch through captured.
    Result<std::unique_ptr<media::ScreenCapture>, std::string> open_screen_capture(std::optional<uint32_t>) override {
      if (rig_.open_fails) return err(std::string("cannot open"));
      return std::unique_ptr<media::ScreenCapture>(std::make_unique<OneCapture>(rig_.captured, std::vector<media::DisplayInfo>{}, *rig_.clock, [this](int n) {
        rig_.on_call(n);
        if (n >= rig_.stop_after) rig_.control->stop.store(true);
      }));
    }

   private:
    Rig& rig_;
  };

  // Opens every condition for sending, so that a test case has to close just one. Viewer "c" is
  // known to the control but not allowed by the host, and so must be missing from the targets.
  Rig() {
    picture->capturing = true;
    host->window_viewers = {"a", "b"};
    control->set_viewers({{"a", 0}, {"b", 1}, {"c", 0}});
    control->hold = false;
  }

  void run() {
    auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
    // The receiver has to outlive this call, because the frames are read after the stream has
    // ended.
    sent = std::move(rx);
    WindowStreamArgs args;
    args.display = 2;
    args.control = control;
    args.done = StreamDoneSender(done);
    args.live_streams = live;
    args.captures = std::make_shared<Factory>(*this);
    args.out = tx;
    args.host = host;
    args.picture = picture;
    args.frames_sent = frames;
    args.clock = clock;
    args.encoders = [this](media::ScreenCapture&, const media::EncoderSettings& s)
        -> Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> {
      built.push_back(s);
      return std::unique_ptr<media::VideoEncoder>(std::make_unique<FakeEncoder>(s.width, s.height, knobs, log));
    };
    run_window_stream(std::move(args));
  }
  // Empties the queue and drops other commands, so a second call finds no frames. Tests that need
  // the frames twice keep the returned list.
  std::vector<cmd::SendWindowFrame> frames_sent() {
    std::vector<cmd::SendWindowFrame> out;
    while (auto item = sent.try_recv())
      if (auto* c = std::get_if<transport::TransportCommand>(&*item))
        if (auto* f = std::get_if<cmd::SendWindowFrame>(c)) out.push_back(*f);
    return out;
  }
};

TEST(WindowStream, EncodesAtMostThirtyFramesASecondForTheAllowedViewers) {
  Rig rig;
  const auto start = rig.clock->now();
  rig.run();
  const auto seconds = std::chrono::duration<double>(rig.clock->now() - start).count();
  const auto sent = rig.frames_sent();
  ASSERT_FALSE(sent.empty());
  // The two extra frames allow for the edges of the measured time.
  EXPECT_LE(double(sent.size()), 30 * seconds + 2);
  EXPECT_TRUE(sent[0].frame->key_frame);
  for (const auto& f : sent) {
    EXPECT_EQ(f.window_id, 2u);
    EXPECT_EQ(f.targets, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 0}, {"b", 1}}));
  }
  // Counts a frame once, although each one goes to two viewers.
  EXPECT_EQ(rig.frames->load(), sent.size());
  ASSERT_EQ(rig.built.size(), 1u);
  // The encoder is set up for 30 even though window_frame_rate gives 20 for this bitrate.
  EXPECT_EQ(rig.built[0].fps, 30u);
  EXPECT_EQ(rig.built[0].width, 1024u);
  EXPECT_EQ(rig.built[0].bitrate, 1'000'000u);
  // A requested stop is not a failure, so the status stays as it was while running.
  EXPECT_EQ(rig.control->status(), kStreamRunning);
  EXPECT_TRUE(rig.done->ended());
  EXPECT_EQ(rig.live->load(), 0u);
}

TEST(WindowStream, EndsWithTheStatusOfWhatFailed) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    std::uint8_t status;
  };
  const std::vector<Case> cases = {
      {"the capture cannot be opened", [](Rig& r) { r.open_fails = true; }, kStreamFailedCapture},
      {"another display was opened", [](Rig& r) { r.captured = 3; }, kStreamFailedCapture},
      {"no display id", [](Rig& r) { r.captured.reset(); }, kStreamFailedCapture},
      {"the encoder is not rate-controlled", [](Rig& r) { r.knobs->hardware = false; }, kStreamNoEncoder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.arrange(rig);
    rig.run();
    EXPECT_EQ(rig.control->status(), c.status);
    EXPECT_TRUE(rig.frames_sent().empty());
    // A stream that fails before its first frame must still report its end and give up its place
    // in the live count.
    EXPECT_TRUE(rig.done->ended());
    EXPECT_EQ(rig.live->load(), 0u);
  }
}

// Held, without a main picture, or after the session's end: nothing goes out, and the first frame
// after the hold is a key frame.
TEST(WindowStream, NothingIsSentWhileHeldOrIdleOrForViewersNoLongerAllowed) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
  };
  // Each case blocks sending in one way. In the last one neither list of viewers is empty, but
  // they have nobody in common.
  const std::vector<Case> cases = {
      {"held", [](Rig& r) { r.control->hold = true; }},
      {"no picture", [](Rig& r) { r.picture->no_picture = true; }},
      {"not capturing", [](Rig& r) { r.picture->capturing = false; }},
      {"session over", [](Rig& r) { r.host->ended = true; }},
      {"nobody allowed", [](Rig& r) { r.host->window_viewers = {"c"}; r.control->set_viewers({{"a", 0}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.arrange(rig);
    int sleeps = 0;
    rig.clock->on_sleep = [&] {
      // Stops by sleeps instead of captures, because a stream that sends nothing may never reach
      // stop_after.
      if (++sleeps == 50) rig.control->stop = true;
    };
    rig.run();
    EXPECT_TRUE(rig.frames_sent().empty());
  }
  // Frames flow, the stream is held for a while, and the first frame after it is a key frame.
  Rig rig;
  rig.stop_after = 400;
  rig.on_call = [&](int n) {
    // The hold starts inside capture 100 and is lifted at the 100th sleep of the run. The higher
    // stop_after leaves captures over for the time after it.
    if (n == 100) rig.control->hold = true;
  };
  int sleeps = 0;
  rig.clock->on_sleep = [&] {
    if (++sleeps == 100) rig.control->hold = false;
  };
  rig.run();
  const auto sent = rig.frames_sent();
  std::size_t keys = 0;
  for (const auto& f : sent) keys += f.frame->key_frame;
  // One key frame opens the stream and one follows the hold; a third would mean that key frames
  // are made without need.
  EXPECT_EQ(keys, 2u);
  // Proves that the hold was really lifted and the stream did not just run out before.
  EXPECT_GE(sleeps, 100);
}

TEST(WindowStream, StartsEvenWhenAnEarlierStreamOfTheDisplayNeverEnds) {
  Rig rig;
  auto stuck = std::make_shared<StreamDone>();
  rig.stop_after = 5;
  auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
  // Built by hand because run() sets no predecessors. The picture and the frame counter are left
  // at their defaults, so the stream has to work without them.
  WindowStreamArgs args;
  args.display = 2;
  args.control = rig.control;
  args.done = StreamDoneSender(rig.done);
  args.predecessors = {stuck};
  args.live_streams = rig.live;
  args.captures = std::make_shared<Rig::Factory>(rig);
  args.out = tx;
  args.host = rig.host;
  args.clock = rig.clock;
  args.encoders = [&](media::ScreenCapture&, const media::EncoderSettings& s)
      -> Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> {
    return std::unique_ptr<media::VideoEncoder>(std::make_unique<FakeEncoder>(s.width, s.height, rig.knobs, rig.log));
  };
  // Returning at all is part of the check: an unlimited wait for the stuck predecessor would hang
  // here.
  run_window_stream(std::move(args));
  EXPECT_FALSE(stuck->ended());
  EXPECT_FALSE(rig.log.encoded.empty());
}

// One frame a second for each full 50,000 bit/s, but at least 10. So 1,499,999 gives 29, while
// 499,999 would give 9 and is raised to 10.
TEST(WindowStream, FrameRateFollowsTheShare) {
  EXPECT_EQ(window_frame_rate(1'500'000), 30u);
  EXPECT_EQ(window_frame_rate(499'999), 10u);
  EXPECT_EQ(window_frame_rate(500'000), 10u);
  EXPECT_EQ(window_frame_rate(1'000'000), 20u);
  EXPECT_EQ(window_frame_rate(1'499'999), 29u);
}

}  // namespace
}  // namespace vq::engine
