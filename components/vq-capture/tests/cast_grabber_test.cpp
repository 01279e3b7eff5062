// The screen-cast grabber over scripted streams on a virtual clock: a stream whose compositor
// recorded a change and sent no picture of it is connected again; a still screen is left alone;
// connections that keep giving no picture end in an error, and the capture comes back after.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cast_stream.hpp"
#include "vq-capture/frame_source.hpp"
#include "vq-capture/screen_grabber.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kW = 8, kH = 4;

// What the compositor does; the test changes it between calls.
struct Cast {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  bool alive = true;
  bool gives_first_picture = true;  // a new connection gets a picture
  uint8_t grey = 10;                // the screen's picture
  int connects = 0;
  // The connected stream's state.
  bool pending = false;  // a picture waits to be taken
  std::optional<Instant> owed;
  bool running = true;
  std::vector<std::string> log;
};

class ScriptedStream final : public CastStream {
 public:
  explicit ScriptedStream(Cast* c) : c_(c) {}
  int fd() const override { return -1; }
  std::pair<uint32_t, uint32_t> size() const override { return {kW, kH}; }
  bool running() const override { return c_->running; }
  StreamTaken take(std::vector<uint8_t>& into, StreamPointer&) override {
    StreamTaken t;
    if (c_->pending) {
      into.assign(size_t(kW) * kH * 4, c_->grey);
      c_->pending = false;
      c_->owed.reset();
      t.picture = true;
    }
    return t;
  }
  std::optional<Instant> picture_owed_since() const override { return c_->owed; }

 private:
  Cast* c_;
};

class ScriptedLink final : public CastLink {
 public:
  explicit ScriptedLink(Cast* c) : c_(c) {}
  bool alive() override { return c_->alive; }
  std::optional<Node> node() override { return Node{42, DisplayInfo{}}; }
  Result<std::unique_ptr<CastStream>, CaptureError> connect(uint32_t node_id, Duration wait) override {
    EXPECT_EQ(node_id, 42u);
    ++c_->connects;
    c_->owed.reset();
    c_->running = true;
    // A connection without a first picture waits for it in vain.
    c_->pending = c_->gives_first_picture;
    if (!c_->gives_first_picture) c_->clock->advance(wait);
    std::unique_ptr<CastStream> s = std::make_unique<ScriptedStream>(c_);
    return s;
  }

 private:
  Cast* c_;
};

struct Rig {
  Cast cast;
  PointerTracker pointer;
  std::unique_ptr<ScreenGrabber> grabber = cast_grabber(std::make_unique<ScriptedLink>(&cast), cast.clock,
                                                        [this](const std::string& l) { cast.log.push_back(l); });
  // One acquire without waiting: "picture", "nothing" or "lost".
  std::string acquire() {
    auto a = grabber->acquire(0ms, pointer, false);
    EXPECT_TRUE(a);
    if (a.value().kind == ScreenGrabber::Acquired::Kind::Lost) return "lost";
    return a.value().new_picture ? "picture" : "nothing";
  }
  std::string start() {
    auto s = grabber->start();
    if (!s) return "error " + s.error().text();
    return s.value() == ScreenGrabber::Start::Started ? "started" : "unavailable";
  }
  uint8_t shown() { return grabber->image().data[0]; }
};

TEST(CastGrabber, ARecordingWithoutAPictureIsAskedForAgainWithANewConnectionAfterOneSecond) {
  Rig r;
  ASSERT_EQ(r.start(), "started");
  EXPECT_EQ(r.acquire(), "picture") << "the first picture";
  const uint64_t before = cast_stream_recoveries();
  // The screen changes; the compositor sends buffers without a picture and then nothing.
  r.cast.grey = 20;
  r.cast.owed = r.cast.clock->now();
  r.cast.clock->advance(999ms);
  EXPECT_EQ(r.acquire(), "nothing") << "its own late picture may still come";
  EXPECT_EQ(r.cast.connects, 1);
  r.cast.clock->advance(1ms);
  EXPECT_EQ(r.acquire(), "picture") << "a new connection's first picture";
  EXPECT_EQ(r.shown(), 20) << "the changed screen";
  EXPECT_EQ(r.cast.connects, 2);
  EXPECT_EQ(cast_stream_recoveries(), before + 1);
  ASSERT_EQ(r.cast.log.size(), 1u);
  EXPECT_NE(r.cast.log[0].find("connected again"), std::string::npos) << r.cast.log[0];
  EXPECT_EQ(r.acquire(), "nothing") << "nothing is owed any more";
}

TEST(CastGrabber, AStillScreenThatSendsNothingIsLeftAlone) {
  Rig r;
  ASSERT_EQ(r.start(), "started");
  EXPECT_EQ(r.acquire(), "picture");
  for (int i = 0; i < 600; ++i) {
    r.cast.clock->advance(100ms);
    ASSERT_EQ(r.acquire(), "nothing");
  }
  EXPECT_EQ(r.cast.connects, 1) << "a minute without a buffer is a still screen, not a stall";
  EXPECT_TRUE(r.cast.log.empty());
}

TEST(CastGrabber, AStreamThatStaysSilentFailsTheCaptureAfterSecondsAndRecoversWhenPicturesCome) {
  Rig r;
  ASSERT_EQ(r.start(), "started");
  EXPECT_EQ(r.acquire(), "picture");
  // The compositor owes a picture, and new connections give none either.
  r.cast.owed = r.cast.clock->now();
  r.cast.gives_first_picture = false;
  r.cast.clock->advance(1s);
  EXPECT_EQ(r.acquire(), "lost");
  EXPECT_GT(r.cast.connects, 2) << "each connection waits for its picture, longer each time";
  std::string started;
  for (int i = 0; i < 10 && started.rfind("error", 0) != 0; ++i) started = r.start();
  EXPECT_EQ(started, "error screen cast picture failed (0x00000000)");
  EXPECT_FALSE(r.cast.log.empty());
  // The compositor paints again: the next start has a picture, and says it recovered.
  r.cast.gives_first_picture = true;
  r.cast.grey = 30;
  const size_t lines = r.cast.log.size();
  EXPECT_EQ(r.start(), "started");
  EXPECT_EQ(r.acquire(), "picture");
  EXPECT_EQ(r.shown(), 30);
  ASSERT_EQ(r.cast.log.size(), lines + 1);
  EXPECT_NE(r.cast.log.back().find("connected again"), std::string::npos) << r.cast.log.back();
}

TEST(CastGrabber, AStoppedStreamOrAClosedSessionIsLost) {
  Rig r;
  ASSERT_EQ(r.start(), "started");
  EXPECT_EQ(r.acquire(), "picture");
  r.cast.running = false;
  EXPECT_EQ(r.acquire(), "lost");
  EXPECT_EQ(r.start(), "started") << "a new connection";
  r.cast.alive = false;
  EXPECT_EQ(r.start(), "error remote desktop session closed failed (0x00000000)");
}

class NeverLocked final : public SessionLock {
 public:
  LockState lock_state() override { return LockState::Unlocked; }
};

// Through the frame source as the media thread polls it: the silent stream becomes "unavailable"
// and then an error, and frames come again once the compositor paints.
TEST(CastGrabber, TheFrameSourceReportsASilentStreamAsAnErrorAndDeliversFramesAfter) {
  Cast cast;
  auto grabber = cast_grabber(std::make_unique<ScriptedLink>(&cast), cast.clock, nullptr);
  auto made = start_frame_source(std::move(grabber), std::make_unique<NeverLocked>(), cast.clock);
  ASSERT_TRUE(made);
  auto source = std::move(made).value();
  auto next = [&] {
    FrameOutcome o = source->next_frame(0ms);
    if (std::holds_alternative<CapturedFrame>(o)) return std::string("frame");
    if (std::holds_alternative<Unchanged>(o)) return std::string("unchanged");
    if (std::holds_alternative<NoFrame>(o)) return std::string("no frame");
    return "error " + std::get<CaptureError>(o).text();
  };
  EXPECT_EQ(next(), "frame");
  cast.owed = cast.clock->now();
  cast.gives_first_picture = false;
  std::vector<std::string> seen;
  for (int i = 0; i < 100 && (seen.empty() || seen.back().rfind("error", 0) != 0); ++i) {
    cast.clock->advance(250ms);
    const std::string o = next();
    if (seen.empty() || seen.back() != o) seen.push_back(o);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"unchanged", "no frame", "error screen cast picture failed (0x00000000)"}));
  cast.gives_first_picture = true;
  cast.clock->advance(250ms);
  std::string o;
  for (int i = 0; i < 4 && o != "frame"; ++i) {
    cast.clock->advance(250ms);
    o = next();
  }
  EXPECT_EQ(o, "frame");
}

}  // namespace
}  // namespace vq::media
