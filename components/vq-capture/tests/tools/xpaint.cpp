// A painter for tests and benchmarks of the screen picture: draws on the root window of the X
// display named by $DISPLAY. It prints {"type":"ready","width":W,"height":H}, then reads one
// command a line from standard input:
//   pattern                 four quadrants: red, green (top), blue, white (bottom)
//   fill X Y W H RRGGBB     one rectangle in one colour
// and answers each with {"type":"painted","at":<ms since the epoch>} once the server has
// carried it out, or {"type":"error","message":...}. It ends at the end of its input.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

struct Painter {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;

  bool open() {
    int number = 0;
    conn = xcb_connect(nullptr, &number);
    if (xcb_connection_has_error(conn)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    screen = it.data;
    if (!screen || screen->root_depth < 24) return false;
    gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, screen->root, 0, nullptr);
    return true;
  }

  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    const std::uint32_t value = rgb;  // 24/32-bit TrueColor: 0xRRGGBB
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &value);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn, screen->root, gc, 1, &r);
  }

  // Waits until the server has handled everything sent so far.
  bool sync() {
    auto reply = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
    if (!reply) return false;
    std::free(reply);
    return true;
  }
};

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void answer_error(const std::string& message) {
  std::printf("{\"type\":\"error\",\"message\":\"%s\"}\n", message.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  Painter p;
  if (!p.open()) {
    answer_error("cannot open the X display, or it is not 24/32-bit");
    return 1;
  }
  const int w = p.screen->width_in_pixels, h = p.screen->height_in_pixels;
  std::printf("{\"type\":\"ready\",\"width\":%d,\"height\":%d}\n", w, h);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) continue;
    if (verb == "pattern") {
      const int hw = w / 2, hh = h / 2;
      p.fill(0, 0, hw, hh, 0xff0000);
      p.fill(hw, 0, w - hw, hh, 0x00ff00);
      p.fill(0, hh, hw, h - hh, 0x0000ff);
      p.fill(hw, hh, w - hw, h - hh, 0xffffff);
    } else if (verb == "fill") {
      int x = 0, y = 0, rw = 0, rh = 0;
      std::string colour;
      in >> x >> y >> rw >> rh >> colour;
      char* end = nullptr;
      const unsigned long rgb = std::strtoul(colour.c_str(), &end, 16);
      if (!in || colour.size() != 6 || *end != '\0' || rw <= 0 || rh <= 0 || x < 0 || y < 0 || x > 32767 ||
          y > 32767 || rw > 65535 || rh > 65535) {
        answer_error("usage: fill X Y W H RRGGBB");
        continue;
      }
      p.fill(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(rw),
             static_cast<std::uint16_t>(rh), static_cast<std::uint32_t>(rgb));
    } else {
      answer_error("unknown command");
      continue;
    }
    if (!p.sync()) {
      answer_error("the X server went away");
      return 1;
    }
    std::printf("{\"type\":\"painted\",\"at\":%lld}\n", epoch_ms());
    std::fflush(stdout);
  }
  xcb_disconnect(p.conn);
  return 0;
}
