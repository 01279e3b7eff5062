// vq-helper-privacy-step: the session helper for the helper step's privacy screen case
// (scripts/test.d/82-helper, tests/e2e/helper/run.mjs). The service's launch starts it in place
// of vq-helper, with the same argument and link. It runs the same helper session and windows as
// vq-helper, on a link of its own that it joins to the service's: every GateState from the
// service also gives its viewers control and the right to hide the screen, and a name
// ("Technician N") where it has none (the step's service end gives none of these); everything
// else passes unchanged both ways.
//   vq-helper-privacy-step <link name>           the helper (descriptor 3: the service's link)
//   vq-helper-privacy-step --person-click X Y HOLD_MS   a click of the X server's own pointer
//       on $DISPLAY (the person's, not XTEST's), the button held HOLD_MS
//   vq-helper-privacy-step --pattern-window       a desktop window over the whole screen of
//       $DISPLAY, four quadrants red, green (top), blue, white (bottom); prints "ready W H", then
//       reads "fill X Y W H RRGGBB" lines and answers each with "painted" once the server has it.
//       (The window's background holds the picture, so the server repaints it on its own.)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <span>
#include <string>
#include <thread>

#include "vq-helper/console_presence.hpp"
#include "vq-helper/helper_args.hpp"
#include "vq-helper/helper_session.hpp"
#include "vq-helper/local_input.hpp"
#include "vq-helper/windowed_ui.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"
#include "server_devices.hpp"

namespace {

using namespace vq::helper;
namespace agent = ::velmarquin::agent::v1;

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(std::size_t(n));
  }
  return true;
}

bool forward(int fd, std::span<const std::uint8_t> body) {
  const auto frame = vq::os::encode_frame(body);
  return frame && write_all(fd, *frame);
}

// The desktop's window of known colours.
int pattern_window() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
  const xcb_pixmap_t picture = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, picture, screen->root, w, h);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, picture, 0, nullptr);
  auto fill = [&](int x, int y, int fw, int fh, std::uint32_t rgb) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(fw), std::uint16_t(fh)};
    xcb_poly_fill_rectangle(c, picture, gc, 1, &r);
  };
  fill(0, 0, w / 2, h / 2, 0xff0000);
  fill(w / 2, 0, w - w / 2, h / 2, 0x00ff00);
  fill(0, h / 2, w / 2, h - h / 2, 0x0000ff);
  fill(w / 2, h / 2, w - w / 2, h - h / 2, 0xffffff);
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {picture};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXMAP, values);
  xcb_map_window(c, window);
  auto synced = [&] { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
  synced();
  std::cout << "ready " << w << " " << h << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command, colour;
    int x = 0, y = 0, fw = 0, fh = 0;
    if (!(in >> command >> x >> y >> fw >> fh >> colour) || command != "fill") continue;
    fill(x, y, fw, fh, std::uint32_t(std::stoul(colour, nullptr, 16)));
    xcb_clear_area(c, 0, window, std::int16_t(x), std::int16_t(y), std::uint16_t(fw), std::uint16_t(fh));
    synced();
    std::cout << "painted" << std::endl;
  }
  xcb_disconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--person-click") {
    vq::helper::testing::ServerDevices devices;
    devices.click(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--pattern-window") return pattern_window();
  if (!link_name_from_arguments(argc, argv)) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  std::thread down([&] {  // the service's messages to the helper
    for (;;) {
      auto frame = vq::os::read_frame(kLinkFd);
      if (!frame.ok()) break;
      std::vector<std::uint8_t> body = std::move(frame).value();
      auto m = ::vq::proto::decode_message<ToHelper>(body);
      if (m.ok()) {
        if (auto* g = std::get_if<agent::GateState>(&m.value().message)) {
          g->controllers = g->viewers;
          g->privacy_holders = g->viewers;
          for (std::size_t i = 0; i < g->viewers.size(); ++i) {
            const bool named = std::any_of(g->technicians.begin(), g->technicians.end(),
                                           [&](const auto& t) { return t.participant_id == g->viewers[i]; });
            if (!named) g->technicians.push_back({g->viewers[i], "Technician " + std::to_string(i + 1)});
          }
          body = ::vq::proto::encode_message(m.value());
        }
      }
      if (!forward(pair[0], body)) break;
    }
    ::shutdown(pair[0], SHUT_WR);
  });
  std::thread up([&] {  // the helper's messages to the service
    for (;;) {
      auto frame = vq::os::read_frame(pair[0]);
      if (!frame.ok() || !forward(kLinkFd, frame.value())) break;
    }
  });
  HelperSessionOptions options;
  options.make_ui = [](const std::shared_ptr<HelperHost>& host) -> std::shared_ptr<HelperUiSink> {
    WindowedUi::Options o;
    o.lock = x11_screen_saver_lock({});
    o.input = x11_local_input({});
    if (auto ui = WindowedUi::start(host, o)) return ui;
    return std::make_shared<HeadlessUi>(true, o.lock, o.input);
  };
  const int code = run_helper_session(pair[1], std::move(options));
  ::shutdown(pair[1], SHUT_RDWR);
  up.join();
  ::shutdown(kLinkFd, SHUT_RDWR);
  down.join();
  return code;
}
