// The person's own left click on a GNOME (Mutter) Wayland desktop, given through a remote-desktop
// session of its own on the desktop's session bus: for the tests, a pointer that is not the
// technician's. Run inside the desktop's session bus.
// Usage: vq-mutter-click <x> <y>    (pixels of the primary display)
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vq-capture/mutter_session.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vq-mutter-click <x> <y>\n");
    return 2;
  }
  const double x = std::strtod(argv[1], nullptr);
  const double y = std::strtod(argv[2], nullptr);
  auto opened = vq::media::MutterSession::open();
  if (!opened.ok()) {
    std::fprintf(stderr, "vq-mutter-click: %s\n", opened.error().c_str());
    return 1;
  }
  const auto session = opened.value();
  const auto stream = session->stream_for(std::nullopt);
  if (!stream) {
    std::fprintf(stderr, "vq-mutter-click: no display\n");
    return 1;
  }
  using namespace std::chrono_literals;
  auto done = session->pointer_motion_absolute(stream->object_path, x, y);
  if (done.ok()) done = session->pointer_button(BTN_LEFT, true);
  if (done.ok()) done = session->pointer_button(BTN_LEFT, false);
  if (!done.ok()) {
    std::fprintf(stderr, "vq-mutter-click: %s\n", done.error().c_str());
    return 1;
  }
  // The compositor takes the calls in order; closing the session at once could drop the last.
  std::this_thread::sleep_for(200ms);
  return 0;
}
