// The picture without our covers: a window listed in the capture exclusions is left out, and the
// picture shows what lies beneath it, while the X screen itself shows the window.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include "vq-capture/capture_exclusions.hpp"
#include "vq-capture/x11_capture.hpp"
#include "xvfb.hpp"

namespace {

using namespace vq::media;
using namespace std::chrono_literals;

constexpr std::uint16_t kW = 320, kH = 240;

struct Windows {
  xcb_connection_t* c;
  xcb_screen_t* screen;
  explicit Windows(const std::string& name) {
    c = xcb_connect(name.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Windows() { xcb_disconnect(c); }
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return win;
  }
};

std::uint32_t pixel_at(ScreenGrabber& g, std::uint32_t x, std::uint32_t y) {
  PointerTracker pointer;
  EXPECT_TRUE(g.acquire(100ms, pointer, true));
  const auto view = g.image();
  const std::uint8_t* p = view.data + std::size_t(y) * view.stride + std::size_t(x) * 4;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

TEST(CaptureExclusions, TheListedWindowIsLeftOutOfThePicture) {
  vq::media::testing::Xvfb server(kW, kH);
  ASSERT_FALSE(server.name().empty());
  ASSERT_TRUE(x11_can_leave_out_windows(server.name()));
  Windows windows(server.name());
  windows.window(0, 0, kW, kH / 2, 0xff0000);         // the desktop's: red on the top half
  windows.window(0, kH / 2, kW, kH / 2, 0x00ff00);    // green on the bottom half
  const xcb_window_t cover = windows.window(0, 0, kW, kH, 0x16181d);
  auto grabber = x11_screen_grabber(server.name(), std::nullopt, X11ReadPath::GetImage);
  auto started = grabber->start();
  ASSERT_TRUE(started && started.value() == ScreenGrabber::Start::Started);
  EXPECT_EQ(pixel_at(*grabber, 10, 10), 0x16181du);  // not listed: the picture shows it

  process_capture_exclusions()->add(cover);
  EXPECT_EQ(pixel_at(*grabber, 10, 10), 0xff0000u);
  EXPECT_EQ(pixel_at(*grabber, 10, kH - 10), 0x00ff00u);
  // The X screen still shows the cover.
  auto* img = xcb_get_image_reply(
      windows.c, xcb_get_image(windows.c, XCB_IMAGE_FORMAT_Z_PIXMAP, windows.screen->root, 10, 10, 1, 1, ~0u), nullptr);
  ASSERT_TRUE(img);
  const std::uint8_t* p = xcb_get_image_data(img);
  EXPECT_EQ(std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0], 0x16181du);
  std::free(img);

  process_capture_exclusions()->remove(cover);
  EXPECT_EQ(pixel_at(*grabber, 10, 10), 0x16181du);
}

}  // namespace
