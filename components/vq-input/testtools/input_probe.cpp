// A test client for the browser test and the latency benchmark: a window over the whole X screen
// (or the given geometry) that prints every input event it receives as one JSON line:
//   {"type":"ready","window","width","height"}
//   {"type":"motion","x","y","injected","at"}
//   {"type":"button","button","down","x","y","injected","at"}
//   {"type":"key","keycode","keysym","text","down","injected","at"}
// `at` is the wall-clock time in milliseconds (with microseconds) when the event was read. The
// probe ends at the end of its input or on a line "quit". A line "held" answers the key codes the
// X server holds down now, whatever window has the focus:
//   {"type":"held","keycodes":[...]}
// Usage: DISPLAY=... vq-input-probe [WIDTHxHEIGHT+X+Y]
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "event_recorder.hpp"

namespace {

using vq::input::testing::EventRecorder;
using vq::input::testing::RecordedEvent;

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

void print(const RecordedEvent& e) {
  const double at = double(e.at_us) / 1000.0;
  const char* injected = e.injected ? "true" : "false";
  switch (e.kind) {
    case RecordedEvent::Kind::motion:
      std::printf("{\"type\":\"motion\",\"x\":%d,\"y\":%d,\"injected\":%s,\"at\":%.3f}\n", e.x, e.y, injected, at);
      break;
    case RecordedEvent::Kind::button_press:
    case RecordedEvent::Kind::button_release:
      std::printf("{\"type\":\"button\",\"button\":%u,\"down\":%s,\"x\":%d,\"y\":%d,\"injected\":%s,\"at\":%.3f}\n",
                  e.button, e.kind == RecordedEvent::Kind::button_press ? "true" : "false", e.x, e.y, injected, at);
      break;
    case RecordedEvent::Kind::key_press:
    case RecordedEvent::Kind::key_release:
      std::printf("{\"type\":\"key\",\"keycode\":%u,\"keysym\":%u,\"text\":%s,\"down\":%s,\"injected\":%s,\"at\":%.3f}\n",
                  e.keycode, e.keysym, json_text(e.text).c_str(),
                  e.kind == RecordedEvent::Kind::key_press ? "true" : "false", injected, at);
      break;
  }
  std::fflush(stdout);
}

// The keys down on the display now (QueryKeymap), on a connection of its own; an "error" instead
// when the server cannot be asked.
void print_held_keys() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_query_keymap_reply_t* map = nullptr;
  if (c && !xcb_connection_has_error(c)) map = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
  if (c) xcb_disconnect(c);
  if (!map) {
    std::printf("{\"type\":\"held\",\"error\":\"the keymap could not be asked\"}\n");
  } else {
    std::string list;
    for (unsigned code = 0; code < 256; ++code) {
      if (!(map->keys[code / 8] & (1u << (code % 8)))) continue;
      if (!list.empty()) list += ',';
      list += std::to_string(code);
    }
    std::free(map);
    std::printf("{\"type\":\"held\",\"keycodes\":[%s]}\n", list.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned width = 0, height = 0;
  int x = 0, y = 0;
  if (argc > 1 && std::sscanf(argv[1], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) {
    std::fprintf(stderr, "usage: vq-input-probe [WIDTHxHEIGHT+X+Y]\n");
    return 2;
  }
  if (width == 0 || height == 0) {
    // The whole screen.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
      std::fprintf(stderr, "vq-input-probe: no X display\n");
      return 1;
    }
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    width = s->width_in_pixels;
    height = s->height_in_pixels;
    xcb_disconnect(c);
  }
  std::string why;
  auto recorder = EventRecorder::open("", std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                                      std::uint16_t(height), &why);
  if (!recorder) {
    std::fprintf(stderr, "vq-input-probe: %s\n", why.c_str());
    return 1;
  }
  std::printf("{\"type\":\"ready\",\"window\":%u,\"width\":%u,\"height\":%u}\n", recorder->window(), width, height);
  std::fflush(stdout);

  std::string line;
  for (;;) {
    while (auto e = recorder->next(std::chrono::milliseconds(0))) print(*e);
    pollfd fds[2] = {{0, POLLIN, 0}, {recorder->fd(), POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    if (fds[0].revents) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      line.append(buf, std::size_t(n));
      for (std::size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
        const std::string command = line.substr(0, nl);
        if (command == "quit") return 0;
        if (command == "held") print_held_keys();
      }
    }
    if (fds[1].revents & (POLLERR | POLLHUP)) return 1;
  }
}
