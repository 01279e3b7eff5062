// Capture of a real X server (a private Xvfb): pictures, changes, the pointer, and an X
// server that goes away.
#include "vq-capture/x11_capture.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cmath>
#include <thread>

#include "vq-capture/nv12_converter.hpp"
#include "x11_connection.hpp"
#include "xvfb.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;
// Both sides are even, so the halves 320 and 240 are whole and every 2x2 chroma block is complete.
// The height is also a multiple of 16, which quadrants() relies on: its 30 bands of 16 rows end
// exactly at row 480.
constexpr uint32_t kW = 640, kH = 480;

// A client that draws on the root window and moves the pointer.
class Painter {
 public:
  // Needs the name of a running server, since the connection is used without a check. All drawing
  // goes to the root window of the first screen.
  explicit Painter(const std::string& name) {
    c_ = xcb_connect(name.c_str(), nullptr);
    // This points into the connection's own setup data, so it is never freed here and is valid
    // only until the disconnect.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }

  // Four quadrants of the given RGB colours: top-left, top-right, bottom-left, bottom-right.
  void quadrants(const uint8_t (&rgb)[4][3]) {
    // One band of 16 rows is 640 * 4 * 16 = 40960 bytes, below the 262140 bytes a core X request
    // can hold; the whole picture, 1228800 bytes, would not fit in one.
    std::vector<uint8_t> row(size_t(kW) * 4 * 16);
    for (uint32_t y0 = 0; y0 < kH; y0 += 16) {
      for (uint32_t dy = 0; dy < 16; ++dy)
        for (uint32_t x = 0; x < kW; ++x) {
          // The lower half adds 2 and the right half adds 1, so x = 400 in the top band picks
          // colour 1. Testing only the band's first row is enough because 240 is a multiple of 16
          // and no band straddles the middle.
          const auto& c = rgb[(y0 >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)];
          uint8_t* p = &row[(size_t(dy) * kW + x) * 4];
          // The colours come as R, G, B, while a pixel in the image is stored as B, G, R and an
          // unused byte.
          p[0] = c[2];
          p[1] = c[1];
          p[2] = c[0];
          p[3] = 0;
        }
      // Depth 24 has to match the root's depth or the server rejects the request. The buffer can
      // be refilled for the next band because xcb has sent or copied it when the call returns.
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, kW, 16, 0, int16_t(y0), 0,
                    24, uint32_t(row.size()), row.data());
    }
    sync();
  }
  // A mapped child window of the root, filled with one colour.
  xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, const uint8_t (&rgb)[3]) {
    const xcb_window_t win = xcb_generate_id(c_);
    // The values must stand in the order of their mask bits: background pixel, then
    // override-redirect. Teal {0, 128, 128} becomes 0x008080. The server paints the background
    // itself when the window is mapped, and override-redirect keeps a window manager from placing
    // it.
    const uint32_t values[] = {uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2], 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    sync();
    return win;
  }
  void destroy(xcb_window_t win) {
    xcb_destroy_window(c_, win);
    sync();
  }
  void move_pointer(int16_t x, int16_t y) {
    // Detail 0 makes x and y absolute positions on the root, not offsets from the present
    // position.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    sync();
  }
  // A warp, as some programs move the pointer: the server reports no raw motion for it.
  void warp_pointer(int16_t x, int16_t y) {
    // With no source window the warp is unconditional, and with the root as destination x and y
    // are absolute.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }
  // The server handles the requests of one connection in order, so this reply proves that
  // everything sent before it has been carried out. A missing reply is harmless here, as freeing
  // null does nothing.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  // A rectangle of noise.
  void noise(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // A linear congruential generator that wraps at 32 bits, so the same seed repeats the same
    // noise. The byte comes from bits 16 to 23, because the low bits repeat after short periods.
    // Seed 3 gives 3310558080 and a first byte of 83.
    for (auto& b : px) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, w, h, x, y, 0, 24, uint32_t(px.size()),
                  px.data());
    sync();
  }
  // The whole screen as BGRX.
  std::vector<uint8_t> screen() {
    // Reading the root includes the windows shown on it. It goes over the painter's own
    // connection, so the result does not depend on the capture under test.
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, kW, kH, ~0u), nullptr);
    std::vector<uint8_t> out;
    // At 32 bits a pixel the rows have no padding, so the picture is exactly 640 * 480 * 4 bytes.
    // Without a reply the result stays empty, which callers can tell by its size.
    if (r) out.assign(xcb_get_image_data(r), xcb_get_image_data(r) + size_t(kW) * kH * 4);
    std::free(r);
    return out;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

struct Yuv {
  double y, u, v;
};
// The expected colour in BT.709 limited range, where luma runs from 16 to 235 and chroma from 16
// to 240. White gives 235, 128, 128; red gives about 62.6, 102.3, 240. The result is not rounded,
// so comparisons need a tolerance.
Yuv bt709(const uint8_t (&rgb)[3]) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double y = kr * rgb[0] + kg * rgb[1] + kb * rgb[2];
  return {16 + y * 219 / 255, 128 + (rgb[2] - y) / (2 * (1 - kb)) * 224 / 255,
          128 + (rgb[0] - y) / (2 * (1 - kr)) * 224 / 255};
}

void expect_quadrants(const CapturedFrame& f, const uint8_t (&rgb)[4][3]) {
  // The indexing below is right only for this size. A failed ASSERT leaves just this helper; the
  // calling test goes on.
  ASSERT_EQ(f.width, kW);
  ASSERT_EQ(f.height, kH);
  for (int q = 0; q < 4; ++q) {
    // The centre of the quadrant, far from the edges where chroma of two colours would mix.
    // Quadrant 3 gives x = 320 + 160 = 480 and y = 240 + 120 = 360.
    const uint32_t x = (q % 2) * kW / 2 + kW / 4, y = (q / 2) * kH / 2 + kH / 4;
    const Yuv want = bt709(rgb[q]);
    EXPECT_NEAR(f.pixels->luma()[size_t(y) * kW + x], want.y, 1.0) << "quadrant " << q;
    // NV12 has one chroma row for two luma rows, with U and V alternating, so the even x at or
    // below the pixel is its U byte and the next is V. For (480, 360) that is row 180, offset 480.
    const uint8_t* uv = f.pixels->chroma() + size_t(y / 2) * kW + (x & ~1u);
    EXPECT_NEAR(uv[0], want.u, 1.0) << "quadrant " << q;
    EXPECT_NEAR(uv[1], want.v, 1.0) << "quadrant " << q;
  }
}

// Null for Unchanged and NoFrame. The pointer leads into the outcome, so the outcome must outlive
// it; on a temporary it serves only as a yes-or-no test.
const CapturedFrame* frame_of(const FrameOutcome& o) { return std::get_if<CapturedFrame>(&o); }

// The first outcome that is not Unchanged within a few waits.
FrameOutcome next_change(FrameSource& source) {
  // Gives up after 20 waits of up to 50 ms, about a second, and then returns Unchanged. NoFrame
  // ends the loop too, so callers check the result with frame_of().
  FrameOutcome o = Unchanged{};
  for (int k = 0; k < 20 && std::holds_alternative<Unchanged>(o); ++k) o = source.next_frame(50ms);
  return o;
}

const uint8_t kFirst[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 100, 50}};
// Differs from kFirst in every quadrant, so a quadrant left over from the earlier picture is
// noticed.
const uint8_t kSecond[4][3] = {{10, 20, 30}, {250, 250, 250}, {128, 128, 0}, {0, 90, 180}};

// One server is started for the whole suite. The root picture and the pointer position carry over
// from test to test, so a test that checks pixels paints its own picture first.
class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::Xvfb(kW, kH); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // An empty name means there is no server. A fatal failure in SetUp keeps the test body from
    // running.
    if (server_->name().empty()) GTEST_FAIL() << "Xvfb did not start";
  }
  const std::string& name() { return server_->name(); }
  static testing::Xvfb* server_;
};
testing::Xvfb* X11Capture::server_ = nullptr;

TEST_F(X11Capture, ListsTheScreenAsOneDisplay) {
  auto displays = x11_list_displays(name());
  ASSERT_TRUE(displays) << displays.error().text();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(displays->front(), (DisplayInfo{1, 0, 0, kW, kH, true}));

  auto factory = x11_capture_factory(X11CaptureOptions{name(), system_clock(), {}});
  // The server has only display 1. A capture opened through the factory refuses an absent display
  // at once, whereas a bare frame source starts and then reports Unavailable (see
  // ADisplayThatIsGoneIsUnavailable).
  auto missing = factory->open_screen_capture(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no display attached");
  auto capture = factory->open_screen_capture(std::nullopt);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture.value()->captured_display_id(), 1u);
  EXPECT_EQ(capture.value()->list_displays(), displays.value());
  EXPECT_FALSE(capture.value()->av1_supported());
  EXPECT_EQ(x11_session_lock(name())->lock_state(), LockState::Unlocked);
}

TEST_F(X11Capture, CapturesPatternsAndReportsStillScreensAsUnchanged) {
  // Both ways of reading the screen must meet the same expectations, so the path is forced here
  // instead of being left to the capture.
  for (X11ReadPath path : {X11ReadPath::SharedMemory, X11ReadPath::GetImage}) {
    SCOPED_TRACE(path == X11ReadPath::SharedMemory ? "shared memory" : "GetImage");
    Painter painter(name());
    painter.quadrants(kFirst);
    auto made = start_frame_source(x11_screen_grabber(name(), 1, path),
                                   x11_session_lock(name()), system_clock());
    ASSERT_TRUE(made) << made.error().text();
    FrameSource& source = *made.value();
    source.set_local_cursor(true);  // the pattern alone

    FrameOutcome first = next_change(source);
    ASSERT_TRUE(frame_of(first));
    expect_quadrants(*frame_of(first), kFirst);
    // Nothing was painted since the first frame, so the wait has to run out without a new one.
    EXPECT_TRUE(std::holds_alternative<Unchanged>(source.next_frame(100ms)));

    painter.quadrants(kSecond);
    FrameOutcome second = next_change(source);
    ASSERT_TRUE(frame_of(second));
    expect_quadrants(*frame_of(second), kSecond);
    EXPECT_TRUE(std::holds_alternative<Unchanged>(source.next_frame(50ms)));
  }
}

TEST_F(X11Capture, SmallChangesGiveTheSameFramesAsWholeConversions) {
  // Each small change is converted alone into a copy of the last frame; every frame must
  // equal a conversion of the whole screen as read by another client.
  Painter painter(name());
  painter.quadrants(kFirst);
  auto made = start_frame_source(x11_screen_grabber(name(), 1, X11ReadPath::SharedMemory),
                                 x11_session_lock(name()), system_clock());
  ASSERT_TRUE(made) << made.error().text();
  FrameSource& source = *made.value();
  source.set_local_cursor(true);
  ASSERT_TRUE(frame_of(next_change(source)));
  struct Part {
    int16_t x, y;
    uint16_t w, h;
  };
  // Odd origins and sizes make the edges cut through 2x2 chroma blocks: the first part covers
  // columns 101 to 137 and rows 53 to 63. The others are the first pixel, the last corner, a patch
  // across the meeting point of the quadrants at (320, 240), and a single long row.
  const Part parts[] = {{101, 53, 37, 11}, {0, 0, 1, 1}, {kW - 3, kH - 5, 3, 5}, {318, 239, 4, 2}, {7, 400, 600, 1}};
  uint32_t seed = 3;
  for (const Part& p : parts) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.w) + "x" +
                 std::to_string(p.h));
    // A new seed for each part makes its noise differ from the one before.
    painter.noise(p.x, p.y, p.w, p.h, seed++);
    FrameOutcome o = next_change(source);
    ASSERT_TRUE(frame_of(o));
    // Nothing paints between the frame and this read, so both show the same screen.
    const auto bgra = painter.screen();
    ASSERT_EQ(bgra.size(), size_t(kW) * kH * 4);
    CpuFrame whole{std::vector<uint8_t>(nv12_size(kW, kH)), kW, kH};
    bgra_to_nv12(bgra.data(), size_t(kW) * 4, kW, kH, whole.luma(), kW, whole.chroma(), kW);
    // Compared byte for byte, without the tolerance of expect_quadrants(): both sides are
    // conversions of the same pixels, so even rounding has to agree.
    EXPECT_TRUE(frame_of(o)->pixels->pixels == whole.pixels);
  }
  // Two parts far apart and damaged before one read: the rows read span both, and what lies
  // between them (read again unchanged) and outside them (kept from before) stays right.
  painter.noise(20, 30, 8, 8, seed++);
  // The two parts damage rows 30 to 37 and 460 to 463, so a single band holding both runs from row
  // 30 up to, but not including, row 464.
  painter.noise(kW - 40, kH - 20, 16, 4, seed++);
  FrameOutcome o = next_change(source);
  ASSERT_TRUE(frame_of(o));
  const auto bgra = painter.screen();
  CpuFrame whole{std::vector<uint8_t>(nv12_size(kW, kH)), kW, kH};
  bgra_to_nv12(bgra.data(), size_t(kW) * 4, kW, kH, whole.luma(), kW, whole.chroma(), kW);
  EXPECT_TRUE(frame_of(o)->pixels->pixels == whole.pixels);
}

TEST(X11DamagedRows, ABandOfWholeRowsHoldsEveryDamagedPart) {
  struct Case {
    const char* name;
    std::vector<PixelRect> parts;
    std::optional<x11::RowBand> want;
  };
  // Rectangles are left, top, right, bottom, and a band is first row and end row; the ends are
  // exclusive. The band takes the smallest top and largest bottom of the non-empty parts: 900 to
  // 910 with 12 to 13 gives 12 to 910. A part is empty when either side is zero, and a band left
  // empty by the cut at row 1080 is no band.
  const Case cases[] = {
      {"nothing damaged", {}, std::nullopt},
      {"only empty parts", {{5, 5, 5, 9}, {3, 7, 8, 7}}, std::nullopt},
      {"one square", {{100, 40, 164, 104}}, x11::RowBand{40, 104}},
      {"parts far apart", {{0, 900, 10, 910}, {500, 12, 600, 13}}, x11::RowBand{12, 910}},
      {"empty parts do not widen it", {{0, 0, 0, 500}, {1, 300, 2, 301}}, x11::RowBand{300, 301}},
      {"first and last rows", {{0, 0, 1, 1}, {7, 1079, 8, 1080}}, x11::RowBand{0, 1080}},
      {"past the bottom is cut off", {{0, 1070, 4, 1200}}, x11::RowBand{1070, 1080}},
      {"wholly below the display", {{0, 1080, 4, 1100}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(x11::damaged_rows(c.parts, 1080), c.want) << c.name;
}

TEST_F(X11Capture, ADisplayThatIsGoneIsUnavailable) {
  // The capture of a display that was detached looks for it again at most every 250 ms.
  auto made = start_frame_source(x11_screen_grabber(name(), 9, X11ReadPath::SharedMemory),
                                 x11_session_lock(name()), system_clock());
  // Starting succeeds although display 9 does not exist; its absence shows only in the frames.
  ASSERT_TRUE(made) << made.error().text();
  for (int k = 0; k < 3; ++k) {
    FrameOutcome o = made.value()->next_frame(100ms);
    ASSERT_TRUE(std::holds_alternative<NoFrame>(o)) << k;
    EXPECT_EQ(std::get<NoFrame>(o).reason, NoFrameReason::Unavailable);
  }
  EXPECT_EQ(made.value()->output_size(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

TEST_F(X11Capture, SeesWhatWindowsShow) {
  Painter painter(name());
  painter.quadrants(kFirst);
  auto made = start_frame_source(
      x11_screen_grabber(name(), std::nullopt, X11ReadPath::SharedMemory),
      x11_session_lock(name()), system_clock());
  ASSERT_TRUE(made) << made.error().text();
  FrameSource& source = *made.value();
  source.set_local_cursor(true);
  ASSERT_TRUE(frame_of(next_change(source)));

  const uint8_t teal[3] = {0, 128, 128};
  // The window covers columns 40 to 139 and rows 40 to 99, inside the red quadrant. The pixel
  // checked below, (90, 70), is its centre; teal has a luma of about 102.6 there against 62.6 for
  // red, so the tolerance of 1 cannot confuse them.
  const xcb_window_t win = painter.window(40, 40, 100, 60, teal);
  FrameOutcome shown = next_change(source);
  ASSERT_TRUE(frame_of(shown)) << "a window mapped over the root is a change";
  const Yuv want = bt709(teal);
  EXPECT_NEAR(frame_of(shown)->pixels->luma()[size_t(70) * kW + 90], want.y, 1.0);
  painter.destroy(win);
}

TEST_F(X11Capture, PointerFollowsAnXTestMove) {
  Painter painter(name());
  painter.quadrants(kFirst);
  // Parks the pointer in the bottom-right quadrant before the capture opens, so the later move to
  // (100, 80) is a real change whatever an earlier test left behind.
  painter.move_pointer(500, 400);
  auto factory = x11_capture_factory(X11CaptureOptions{name(), system_clock(), {}});
  auto capture = factory->open_screen_capture(1);
  ASSERT_TRUE(capture) << capture.error();
  FrameSource& source = capture.value()->frame_source();
  ASSERT_TRUE(frame_of(next_change(source)));
  // The screen must be still before the move; otherwise the next frame could have another cause
  // than the pointer.
  EXPECT_TRUE(std::holds_alternative<Unchanged>(source.next_frame(50ms)));

  painter.move_pointer(100, 80);
  FrameOutcome moved = next_change(source);
  ASSERT_TRUE(frame_of(moved)) << "a pointer move on a still screen is a new frame";
  const CursorState state = source.cursor_state();
  EXPECT_EQ(state.x, 100);
  EXPECT_EQ(state.y, 80);
  EXPECT_TRUE(state.visible);
  ASSERT_TRUE(state.shape);
  EXPECT_GT(state.shape->width, 0u);
  EXPECT_EQ(state.shape->pixels.size(), size_t(state.shape->width) * state.shape->height * 4);

  // The pointer is in the picture: some pixel under it differs from the red quadrant.
  const CapturedFrame& f = *frame_of(moved);
  const Yuv red = bt709(kFirst[0]);
  bool drawn = false;
  // The pointer's shape and hot spot are up to the server, so any pixel in the 20x20 box around
  // (100, 80) will do. A luma difference above 8 is well beyond the rounding that
  // expect_quadrants() allows.
  for (uint32_t y = 70; y < 90; ++y)
    for (uint32_t x = 90; x < 110; ++x)
      drawn = drawn || std::abs(f.pixels->luma()[size_t(y) * kW + x] - red.y) > 8;
  EXPECT_TRUE(drawn);

  // Drawn by the viewer: the position is followed, no frames.
  source.set_local_cursor(true);
  // Switching the drawing over gives one more frame. It has to be taken here, or the Unchanged
  // check after the next move would meet it instead.
  ASSERT_TRUE(frame_of(source.next_frame(50ms)));
  painter.move_pointer(300, 200);
  EXPECT_TRUE(std::holds_alternative<Unchanged>(source.next_frame(100ms)));
  EXPECT_EQ(source.cursor_state().x, 300);
  EXPECT_EQ(source.cursor_state().y, 200);

  // The pointer is read when it moves, not polled; a warp is still followed within a few
  // tenths of a second.
  painter.warp_pointer(40, 30);
  // Keeps calling next_frame() for up to about a second until the new position shows. Whether
  // these calls bring frames does not matter, so their results are dropped.
  for (int k = 0; k < 20 && source.cursor_state().x != 40; ++k) (void)source.next_frame(50ms);
  EXPECT_EQ(source.cursor_state().x, 40);
  EXPECT_EQ(source.cursor_state().y, 30);
}

// Records the power requests a capture takes and whether they are still held.
class FakePowerRequests final : public PowerRequests {
 public:
  // Shared between the list and the handle given out, so a test can still read the flag after the
  // capture has dropped its handle.
  struct Request {
    std::string reason;
    bool held = true;
  };
  std::vector<std::shared_ptr<Request>> requests;
  bool refuse = false;

  std::unique_ptr<PowerRequest> system_required(std::string_view reason) override {
    if (refuse) return nullptr;
    // The reason is copied, because a string_view need not outlive the call.
    auto request = std::make_shared<Request>(Request{std::string(reason)});
    requests.push_back(request);
    struct Held final : PowerRequest {
      std::shared_ptr<Request> request;
      // Dropping the handle is what ends the request; there is no separate release call.
      ~Held() override { request->held = false; }
    };
    auto held = std::make_unique<Held>();
    held->request = request;
    return held;
  }
};

// Each open capture holds one power request, with the system's reason, until it is dropped;
// a capture that cannot get one opens all the same.
TEST_F(X11Capture, HoldsAPowerRequestForItsLife) {
  auto power = std::make_shared<FakePowerRequests>();
  X11CaptureOptions options{name(), system_clock(), {}};
  options.power = power;
  auto factory = x11_capture_factory(options);
  {
    auto first = factory->open_screen_capture(std::nullopt);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(power->requests.size(), 1u);
    EXPECT_EQ(power->requests[0]->reason, "Velmarquin: a technician is connected");
    EXPECT_TRUE(power->requests[0]->held);
    {
      // A second capture of the same display takes a request of its own. Leaving this inner block
      // must end that one alone and leave the first held.
      auto second = factory->open_screen_capture(1);
      ASSERT_TRUE(second) << second.error();
      ASSERT_EQ(power->requests.size(), 2u);
    }
    EXPECT_FALSE(power->requests[1]->held);
    EXPECT_TRUE(power->requests[0]->held);
  }
  EXPECT_FALSE(power->requests[0]->held);

  EXPECT_FALSE(factory->open_screen_capture(7));  // no display: no request either
  EXPECT_EQ(power->requests.size(), 2u);
  // The fake is shared with the factory through a shared_ptr, so the change reaches the factory
  // already made. From here each request comes back null.
  power->refuse = true;
  auto without = factory->open_screen_capture(std::nullopt);
  ASSERT_TRUE(without) << without.error();
  EXPECT_TRUE(frame_of(next_change(without.value()->frame_source())));
}

// The screen saver (the person's blanking and locking) is theirs: it counts as locked, and an
// open capture does not hold it off.
TEST(X11ScreenSaver, CountsAsLockedAndIsLeftAloneWhileCapturing) {
  // Uses its own server, since the one-second screen saver would disturb the tests that share the
  // fixture's.
  testing::Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  xcb_connection_t* c = xcb_connect(server.name().c_str(), nullptr);
  xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);  // 1 s
  // Waits until the setting is in force, so that the idle second has its start before the sleep
  // below.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto lock = x11_session_lock(server.name());
  EXPECT_EQ(lock->lock_state(), LockState::Unlocked);
  // No input arrives for 1.5 s, half a second more than the saver needs to come on.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lock->lock_state(), LockState::Locked) << "the screen saver came on";

  // Ends the saver and restarts its idle time, so the capture below begins on an unlocked session.
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_EQ(lock->lock_state(), LockState::Unlocked);
  X11CaptureOptions options{server.name(), system_clock(), {}};
  // A fake, so that the test takes no real power request on the machine it runs on.
  options.power = std::make_shared<FakePowerRequests>();
  auto capture = x11_capture_factory(options)->open_screen_capture(std::nullopt);
  ASSERT_TRUE(capture) << capture.error();
  // The same idle time as before, now with a capture open. Had the capture held the saver off, the
  // state would still be Unlocked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lock->lock_state(), LockState::Locked) << "the screen saver comes on during a capture";
  xcb_disconnect(c);
}

TEST(X11CaptureWithoutSharedMemory, ReadsWithGetImageInstead) {
  // With true the server runs in its own IPC namespace, where it cannot attach a shared memory
  // segment of this process. No read path is named below, so the capture has to fall back to
  // GetImage by itself.
  testing::Xvfb server(kW, kH, true);
  // Skips instead of failing, as not every system lets a test create a namespace.
  if (server.name().empty()) GTEST_SKIP() << "cannot start a server in its own IPC namespace";
  Painter painter(server.name());
  painter.quadrants(kFirst);
  auto capture = x11_capture_factory(X11CaptureOptions{server.name(), system_clock(), {}})
                     ->open_screen_capture(std::nullopt);
  ASSERT_TRUE(capture) << capture.error();
  FrameSource& source = capture.value()->frame_source();
  source.set_local_cursor(true);
  FrameOutcome first = next_change(source);
  ASSERT_TRUE(frame_of(first));
  expect_quadrants(*frame_of(first), kFirst);
  EXPECT_TRUE(std::holds_alternative<Unchanged>(source.next_frame(50ms)));
}

// Keeps the lock out of the result. The real one turns Unknown when the server goes, which counts
// as locked, and the test could not tell that apart from the lost screen.
class AlwaysUnlocked final : public SessionLock {
  LockState lock_state() override { return LockState::Unlocked; }
};

TEST(X11CaptureServerGone, ReportsUnavailableAndNeverCrashes) {
  testing::Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  X11CaptureOptions options{server.name(), system_clock(),
                            [] { return std::make_unique<AlwaysUnlocked>(); }};
  auto capture = x11_capture_factory(options)->open_screen_capture(std::nullopt);
  ASSERT_TRUE(capture) << capture.error();
  FrameSource& source = capture.value()->frame_source();
  ASSERT_TRUE(frame_of(next_change(source)));
  auto lock = x11_session_lock(server.name());
  EXPECT_EQ(lock->lock_state(), LockState::Unlocked);

  // Holding the display number keeps another server from taking it, which the capture might
  // otherwise connect to.
  server.kill_and_hold();
  ASSERT_TRUE(server.holding()) << "the display number could not be kept";
  // Repeated calls must keep giving the same answer, not just the first one after the loss.
  for (int k = 0; k < 6; ++k) {
    FrameOutcome o = source.next_frame(20ms);
    const auto* none = std::get_if<NoFrame>(&o);
    ASSERT_TRUE(none) << "call " << k;
    EXPECT_EQ(none->reason, NoFrameReason::Unavailable);
  }
  EXPECT_TRUE(capture.value()->list_displays().empty());
  EXPECT_EQ(lock->lock_state(), LockState::Unknown) << "cannot tell: never unlocked";
  // Unknown is treated like Locked, so a lost connection never passes for an unlocked session.
  EXPECT_TRUE(is_session_locked(*lock));
  (void)source.cursor_state();

  auto again = x11_capture_factory(options)->open_screen_capture(std::nullopt);
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace vq::media

namespace vq::media {
namespace {

TEST(SigpipeGuard, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only read end closed, a write to the pipe raises SIGPIPE, whose default action ends
  // the process.
  close(fds[0]);
  {
    // The guard works for its scope only, so the block ends before the pending signals and the
    // mask are checked.
    x11::SigpipeGuard guard;
    const char byte = 1;
    EXPECT_EQ(write(fds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE still pending when the guard unblocks it would be delivered then and end the process
  // after all.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "taken off before the mask came back";
  sigset_t mask;
  // With a null set the call changes nothing and only reads the thread's present mask; the first
  // argument is ignored.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the thread's mask is as before";
  close(fds[1]);
}

}  // namespace
}  // namespace vq::media
