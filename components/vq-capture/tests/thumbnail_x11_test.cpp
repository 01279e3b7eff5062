// Thumbnails of a real X server (a private Xvfb): the display's rectangle scaled down, and none
// while the screen saver (the person's lock) is on.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

#include "vq-capture/thumbnail.hpp"
#include "vq-capture/x11_capture.hpp"
#include "xvfb.hpp"

namespace vq::media {
namespace {

// Exactly twice the 320 x 240 thumbnail, so the colour edge at column 320 falls between thumbnail
// columns 159 and 160.
constexpr uint32_t kW = 640, kH = 480;

// Waits for a round trip: the server handles a connection's requests in order, so once this reply
// is in, everything sent before it has taken effect. The reply is allocated by xcb and freed here.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// The left half red, the right half blue.
void paint_halves(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  std::vector<uint8_t> rows(size_t(kW) * 4 * 16);
  for (uint32_t y0 = 0; y0 < kH; y0 += 16) {
    for (uint32_t i = 0; i < kW * 16; ++i) {
      const bool left = i % kW < kW / 2;
      uint8_t* p = &rows[size_t(i) * 4];
      p[0] = left ? 0 : 0xe0;  // blue
      p[1] = 0;
      p[2] = left ? 0xe0 : 0;  // red
      p[3] = 0;
    }
    // Depth 24 has to match the root window's, or the server refuses the image; the request is
    // unchecked, so that would show only as wrong colours later.
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, 16, 0, int16_t(y0), 0, 24,
                  uint32_t(rows.size()), rows.data());
  }
  sync(c);
}

TEST(X11Thumbnail, ScalesTheDisplayAndShowsNothingWhileTheScreenSaverIsOn) {
  testing::Xvfb server(kW, kH);
  ASSERT_FALSE(server.name().empty());
  xcb_connection_t* c = xcb_connect(server.name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  paint_halves(c);
  auto displays = x11_list_displays(server.name());
  ASSERT_TRUE(displays) << displays.error().text();
  ASSERT_EQ(displays.value().size(), 1u);

  auto source = x11_thumbnail_factory(server.name())->make_thumbnail_source();
  auto t = source->grab_thumbnail(displays.value()[0], 320);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 320u);
  EXPECT_EQ(t->height, 240u);
  // Reads a pixel as red, green, blue from the stored blue, green, red order. The two points
  // sampled lie well inside one half, where scaling mixes no colours.
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &t->pixels[(size_t(y) * t->width + x) * 4];
    return std::vector<int>{p[2], p[1], p[0]};
  };
  EXPECT_EQ(at(40, 120), (std::vector<int>{0xe0, 0, 0}));
  EXPECT_EQ(at(280, 120), (std::vector<int>{0, 0, 0xe0}));

  xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  // The source is given only the server's name, not this connection, so the change must be in
  // force before it looks.
  sync(c);
  EXPECT_FALSE(source->grab_thumbnail(displays.value()[0], 320));
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  sync(c);
  // The same source gives pictures again, so the lock state is asked at each grab and not
  // remembered.
  EXPECT_TRUE(source->grab_thumbnail(displays.value()[0], 320));
  xcb_disconnect(c);
}

}  // namespace
}  // namespace vq::media
