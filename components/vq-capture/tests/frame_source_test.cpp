// The frame source's rules over a scripted back end on a virtual clock: lock test, retries,
// lost access, size changes, recomposition and pointer drawing.
#include <gtest/gtest.h>

#include <deque>

#include "vq-capture/nv12_converter.hpp"
#include "vq-capture/screen_grabber.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;

// The test writes this state and the scripted back end reads it, so a test can change what the
// next call meets while the source is running. Queued answers are used front first, one per call,
// and an empty queue falls back to the default beside it. width, height and grey take effect in
// the pixels at the next successful start.
struct Script {
  std::deque<Result<ScreenGrabber::Start, CaptureError>> starts;  // default: Started
  std::deque<ScreenGrabber::Acquired> acquires;                   // default: NothingNew
  std::deque<std::pair<int32_t, int32_t>> moves;  // pointer positions, one per acquire
  CursorImageRef shape;                            // reported with the next acquire
  uint32_t width = 8, height = 4;
  uint8_t grey = 100;
  int start_calls = 0;
  int releases = 0;
  bool started = false;
  std::vector<uint8_t> pixels;
};

// The frame source owns this object, but what it does lives in the Script it points to. The test
// therefore keeps control after handing the grabber over, and the Script has to outlive the
// source.
class ScriptedGrabber final : public ScreenGrabber {
 public:
  explicit ScriptedGrabber(Script* s) : s_(s) {}
  // Takes the next scripted answer. Anything but Started, an error included, leaves the back end
  // stopped and the old pixels in place. A successful start refills the whole buffer, 8 x 4 x 4 =
  // 128 bytes by default, so whatever a test painted into it before is gone.
  Result<Start, CaptureError> start() override {
    ++s_->start_calls;
    auto r = s_->starts.empty() ? Result<Start, CaptureError>(Start::Started)
                                : std::move(s_->starts.front());
    // Moving the answer out leaves its emptied element in the deque, so this second check still
    // sees it and removes it.
    if (!s_->starts.empty()) s_->starts.pop_front();
    s_->started = r && r.value() == Start::Started;
    if (s_->started) s_->pixels.assign(size_t(s_->width) * s_->height * 4, s_->grey);
    return r;
  }
  bool started() const override { return s_->started; }
  // Counts a release only when there was something to release, so repeated calls do not inflate
  // the number.
  void release() override {
    if (s_->started) ++s_->releases;
    s_->started = false;
  }
  std::pair<uint32_t, uint32_t> size() const override { return {s_->width, s_->height}; }
  // Plays one step: the scripted answer first, then at most one pointer shape and one pointer
  // position. A pointer change raises the kind to Changed but leaves the answer's other fields
  // alone, so the source can tell a moved pointer from a newly read picture.
  Result<Acquired, CaptureError> acquire(Duration, PointerTracker& pointer, bool) override {
    Acquired a;
    if (!s_->acquires.empty()) {
      a = s_->acquires.front();
      s_->acquires.pop_front();
    }
    // Returns before the shape and the move are taken, so both stay queued for the first acquire
    // after a restart.
    if (a.kind == Acquired::Kind::Lost) {
      s_->started = false;
      return a;
    }
    if (s_->shape) {
      if (pointer.update_shape(std::move(s_->shape))) a.kind = Acquired::Kind::Changed;
      // Cleared explicitly so the shape is reported once, whatever the move above left behind.
      s_->shape = nullptr;
    }
    if (!s_->moves.empty()) {
      auto [x, y] = s_->moves.front();
      s_->moves.pop_front();
      // The tracker decides whether the position counts as a change; a call it answers with false
      // leaves the kind as it was.
      if (pointer.update_position(x, y, true)) a.kind = Acquired::Kind::Changed;
    }
    return a;
  }
  // A writable view of the script's own buffer, not a copy: anything the source draws into it and
  // does not undo shows up in script.pixels.
  BgraView image() override { return {s_->pixels.data(), s_->width, s_->height, size_t(s_->width) * 4}; }
  std::optional<bool> pointer_visible_now() override { return std::nullopt; }

 private:
  Script* s_;
};

// Reads the state through the pointer at each call, so assigning Fixture::lock takes effect at the
// next test of the lock.
class ScriptedLock final : public SessionLock {
 public:
  explicit ScriptedLock(LockState* state) : state_(state) {}
  LockState lock_state() override { return *state_; }

 private:
  LockState* state_;
};

// The empty last field means the read names no changed parts, which makes the whole picture count
// as changed.
const ScreenGrabber::Acquired kPicture{ScreenGrabber::Acquired::Kind::Changed, true, std::nullopt};
const ScreenGrabber::Acquired kLost{ScreenGrabber::Acquired::Kind::Lost, false, std::nullopt};

// The source is declared last and so destroyed first, while the script and lock state its back
// ends point to still exist.
struct Fixture {
  Script script;
  LockState lock = LockState::Unlocked;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<FrameSource> source;

  // Creating the source already calls start() once, so answers and sizes meant for that first
  // start must be scripted before this. It returns void because ASSERT_TRUE requires that.
  void open() {
    auto made = start_frame_source(std::make_unique<ScriptedGrabber>(&script),
                                   std::make_unique<ScriptedLock>(&lock), clock);
    ASSERT_TRUE(made) << made.error().text();
    source = std::move(made).value();
  }
  // Flattens an outcome into one string, so a single comparison checks both its kind and, for a
  // frame, its size.
  std::string next(Duration timeout = 16ms) {
    FrameOutcome o = source->next_frame(timeout);
    if (auto* f = std::get_if<CapturedFrame>(&o))
      return "frame " + std::to_string(f->width) + "x" + std::to_string(f->height);
    if (std::holds_alternative<Unchanged>(o)) return "unchanged";
    if (auto* n = std::get_if<NoFrame>(&o)) {
      switch (n->reason) {
        case NoFrameReason::Locked: return "locked";
        case NoFrameReason::Unavailable: return "unavailable";
        case NoFrameReason::SecureDesktop: return "secure desktop";
      }
    }
    return "error " + std::get<CaptureError>(o).text();
  }
};

TEST(FrameSource, PicturesAndTheLockTest) {
  Fixture f;
  f.open();
  EXPECT_EQ(f.next(), "unchanged") << "no picture read yet";
  f.script.acquires = {kPicture};
  EXPECT_EQ(f.next(), "frame 8x4");
  EXPECT_EQ(f.next(), "unchanged");

  // Locked, or a lock state that cannot be read: no picture, access let go, the old picture
  // forgotten; the pause is at most 250 ms.
  for (LockState state : {LockState::Locked, LockState::Unknown}) {
    f.lock = state;
    // The wait happens on the manual clock: asked for 2 s, the source moves it by 250 ms and no
    // real time passes.
    const Instant before = f.clock->now();
    EXPECT_EQ(f.next(2s), "locked");
    EXPECT_EQ(f.clock->now() - before, 250ms);
    EXPECT_FALSE(f.script.started);
  }
  f.lock = LockState::Unlocked;
  EXPECT_EQ(f.next(), "unchanged") << "started again, but nothing composed without a new picture";
  f.script.acquires = {kPicture};
  EXPECT_EQ(f.next(), "frame 8x4");
}

TEST(FrameSource, RetriesAtMostEvery250msAndRestartsAtOnceAfterALoss) {
  Fixture f;
  f.script.starts.emplace_back(ScreenGrabber::Start::Unavailable);  // at creation
  f.open();
  EXPECT_EQ(f.script.start_calls, 1);
  // Queued for the second start. The call below must not use it: 100 ms of waiting brings the
  // clock to 100 ms, still short of the retry at 250 ms, and the 150 ms added afterwards closes
  // the gap.
  f.script.starts.emplace_back(ScreenGrabber::Start::Unavailable);
  EXPECT_EQ(f.next(100ms), "unavailable");  // sleeps until the retry time at most
  EXPECT_EQ(f.script.start_calls, 1);
  f.clock->advance(150ms);
  EXPECT_EQ(f.next(), "unavailable");
  EXPECT_EQ(f.script.start_calls, 2) << "tried again 250 ms after the first";
  EXPECT_EQ(f.next(), "unavailable");
  EXPECT_EQ(f.script.start_calls, 2);
  f.clock->advance(250ms);
  // The start queue is empty by now, so the third start succeeds. The loss waits behind the
  // picture and is met by the second call from here.
  f.script.acquires = {kPicture, kLost};
  EXPECT_EQ(f.next(), "frame 8x4");
  EXPECT_EQ(f.script.start_calls, 3);

  // Access lost (a display change, a server gone): unavailable, then start again at once; a
  // new size rebuilds the conversion.
  EXPECT_EQ(f.next(), "unavailable");
  // Set between the loss and the next call, because that call restarts at once and the start sizes
  // the buffer: 12 x 6 x 4 = 288 bytes.
  f.script.width = 12;
  f.script.height = 6;
  f.script.acquires = {kPicture};
  EXPECT_EQ(f.next(), "frame 12x6");
  EXPECT_EQ(f.source->output_size(), (std::pair<uint32_t, uint32_t>{12, 6}));

  // A failing start is the caller's error; the source stays usable.
  f.script.acquires = {kLost};
  EXPECT_EQ(f.next(), "unavailable");
  f.script.starts.emplace_back(err(CaptureError::failed("pixel format", 16)));
  EXPECT_EQ(f.next(), "error pixel format failed (0x00000010)");
  // A failed start also has to wait out the retry interval, so the clock moves on before the next
  // attempt is expected to succeed.
  f.clock->advance(250ms);
  f.script.acquires = {kPicture};
  EXPECT_EQ(f.next(), "frame 12x6");
}

TEST(FrameSource, ScaleAndRecomposition) {
  Fixture f;
  f.script.width = 1366;
  f.script.height = 767;
  f.open();
  // Sizes are rounded down to even numbers: 767 rows give 766, and half of 1366 is 683, which
  // gives 682. A ratio of 0 to 0 counts as full size.
  EXPECT_EQ(f.source->output_size(), (std::pair<uint32_t, uint32_t>{1366, 766}));
  EXPECT_EQ(f.source->scaled_size(1, 2), (std::pair<uint32_t, uint32_t>{682, 382}));
  EXPECT_EQ(f.source->scaled_size(0, 0), f.source->scaled_size(1, 1));
  f.script.acquires = {kPicture};
  EXPECT_EQ(f.next(), "frame 1366x766");

  ASSERT_TRUE(f.source->set_scale(1, 1));
  EXPECT_EQ(f.next(), "unchanged") << "same ratio: nothing forced";
  // No acquire is scripted here, so the frame has to come from the picture read earlier, converted
  // again at the new size.
  ASSERT_TRUE(f.source->set_scale(1, 2));
  EXPECT_EQ(f.next(), "frame 682x382") << "a new ratio recomposes once";
  EXPECT_EQ(f.next(), "unchanged");
  // A thousandth of 1366 x 767 leaves no even size above zero. The refusal must come before any
  // state changes, which the size check below confirms.
  EXPECT_FALSE(f.source->set_scale(1, 1000)) << "too small to convert";
  EXPECT_EQ(f.source->output_size(), (std::pair<uint32_t, uint32_t>{682, 382})) << "old scale kept";

  f.source->set_local_cursor(false);
  EXPECT_EQ(f.next(), "unchanged") << "same value: nothing forced";
  f.source->set_local_cursor(true);
  EXPECT_EQ(f.next(), "frame 682x382");
  EXPECT_EQ(f.next(), "unchanged");
}

TEST(FrameSource, PointerIsDrawnOnlyWhenTheViewerDoesNotDrawIt) {
  Fixture f;
  f.script.grey = 0;  // a black 8 x 4 picture
  f.open();
  auto white = std::make_shared<CursorImage>();
  white->width = white->height = 2;
  white->pitch = 8;
  white->pixels.assign(16, 255);  // opaque white
  // The test keeps its own reference, so the last checks can compare the shape by identity.
  f.script.shape = white;
  f.script.acquires = {kPicture};
  f.script.moves = {{2, 0}};

  // Rows of the luma plane follow each other without padding, so the frame's width is also its
  // pitch.
  auto luma_at = [](const CapturedFrame& frame, uint32_t x, uint32_t y) {
    return frame.pixels->luma()[y * frame.width + x];
  };
  FrameOutcome drawn = f.source->next_frame(16ms);
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(drawn));
  const auto& frame = std::get<CapturedFrame>(drawn);
  // The 2 x 2 pointer at (2, 0) covers columns 2 and 3 of rows 0 and 1. (3, 1) is its last pixel
  // and (4, 0) the first one outside. White is 235 and black 16 in limited range.
  EXPECT_EQ(luma_at(frame, 2, 0), 235);
  EXPECT_EQ(luma_at(frame, 3, 1), 235);
  EXPECT_EQ(luma_at(frame, 4, 0), 16);
  EXPECT_EQ(f.script.pixels, std::vector<uint8_t>(8 * 4 * 4, 0)) << "the picture read stays as read";

  // A moving pointer on a still screen gives frames only while the picture draws it.
  f.script.moves = {{4, 1}};
  EXPECT_EQ(f.next(), "frame 8x4");
  f.source->set_local_cursor(true);
  FrameOutcome plain = f.source->next_frame(16ms);
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(plain)) << "the switch itself recomposes once";
  // The previous frame had the pointer drawn at (4, 1), so black here shows that the recomposition
  // removed it.
  EXPECT_EQ(luma_at(std::get<CapturedFrame>(plain), 4, 1), 16);
  f.script.moves = {{6, 1}};
  EXPECT_EQ(f.next(), "unchanged");
  const CursorState state = f.source->cursor_state();
  EXPECT_EQ(state.x, 6) << "the position is still followed";
  EXPECT_EQ(state.shape, white);
  EXPECT_EQ(state.serial, 1u);
}

TEST(FrameSource, OnlyTheChangedPartsAndThePointersPlacesAreConvertedAgain) {
  Fixture f;
  f.script.width = 40;
  f.script.height = 24;
  f.open();
  // The seed runs on through all calls of scribble, so painting the same place twice gives new
  // bytes. Scribbling has to follow open(), since a start overwrites the buffer.
  uint32_t seed = 5;
  auto scribble = [&](const PixelRect& r) {
    for (uint32_t y = r.y0; y < r.y1; ++y)
      for (uint32_t x = r.x0 * 4; x < r.x1 * 4; ++x)
        f.script.pixels[size_t(y) * 160 + x] = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  };
  // An empty list still counts as a list: it says that no part changed, unlike a read without one,
  // which stands for the whole picture.
  auto read = [](std::vector<PixelRect> parts) {
    return ScreenGrabber::Acquired{ScreenGrabber::Acquired::Kind::Changed, true, std::move(parts)};
  };
  auto arrow = std::make_shared<CursorImage>();
  arrow->width = 3;
  arrow->height = 5;
  arrow->pitch = 12;
  // Every other pixel is half transparent, so blending the pointer twice over the same place would
  // give different values and be caught.
  for (int i = 0; i < 15; ++i) arrow->pixels.insert(arrow->pixels.end(), {40, 200, 90, uint8_t(i % 2 ? 255 : 128)});
  // What a whole conversion of the picture with the pointer drawn at (x, y) gives.
  auto whole = [&](int32_t x, int32_t y) {
    auto copy = f.script.pixels;
    blend_pointer(BgraView{copy.data(), 40, 24, 160}, *arrow, x, y);
    CpuFrame out{std::vector<uint8_t>(nv12_size(40, 24)), 40, 24};
    bgra_to_nv12(copy.data(), 160, 40, 24, out.luma(), 40, out.chroma(), 40);
    return out.pixels;
  };
  auto frame_pixels = [&]() -> std::vector<uint8_t> {
    FrameOutcome o = f.source->next_frame(16ms);
    // An empty result cannot equal a real picture, so a missing frame fails the comparison that
    // uses it.
    if (!std::holds_alternative<CapturedFrame>(o)) return {};
    return std::get<CapturedFrame>(o).pixels->pixels;
  };

  scribble({0, 0, 40, 24});
  f.script.shape = arrow;
  f.script.acquires = {kPicture};  // no parts: the whole picture
  f.script.moves = {{2, 1}};
  EXPECT_EQ(frame_pixels(), whole(2, 1)) << "first picture";

  struct Step {
    const char* name;
    std::vector<PixelRect> scribbled;  // and reported
    std::pair<int32_t, int32_t> pointer;
  };
  const Step steps[] = {
      {"a part at an odd place", {{5, 3, 12, 9}}, {2, 1}},
      {"the pointer moves", {}, {21, 11}},
      {"parts at the edges while the pointer moves", {{0, 0, 1, 24}, {39, 23, 40, 24}, {10, 22, 17, 24}}, {37, 20}},
      {"the pointer half off the picture", {{1, 1, 2, 2}}, {38, -2}},
  };
  // The steps depend on their order, since each updates the frame left by the one before. When the
  // pointer goes from (2, 1) to (21, 11) the read names no part, yet both places must be
  // converted: the old one to erase it, the new one to draw it. At (38, -2) just 2 columns and 3
  // rows of the 3 x 5 pointer are inside.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& r : step.scribbled) scribble(r);
    f.script.acquires = {read(step.scribbled)};
    f.script.moves = {step.pointer};
    EXPECT_EQ(frame_pixels(), whole(step.pointer.first, step.pointer.second));
  }

  // A part the read does not name is not converted again: the frame keeps the last one's
  // pixels there (so the steps above did take the partial way).
  const auto before = whole(38, -2);
  scribble({20, 4, 22, 6});
  // Names one untouched pixel far from the scribbled block. No move is scripted, so the pointer
  // stays at (38, -2).
  f.script.acquires = {read({{30, 14, 31, 15}})};
  const auto partial = frame_pixels();
  ASSERT_EQ(partial.size(), before.size());
  // Index 4 * 40 + 20 = 180 is the luma of (20, 4), the first pixel of the block the read left
  // out.
  EXPECT_EQ(partial[4 * 40 + 20], before[4 * 40 + 20]);
  EXPECT_NE(partial, whole(38, -2)) << "the unnamed part differs from a whole conversion";
  // A read without parts converts the whole picture again.
  f.script.acquires = {kPicture};
  EXPECT_EQ(frame_pixels(), whole(38, -2));
}

}  // namespace
}  // namespace vq::media
