// A person at the X display, for the test steps: input faked on the X server's own pointer and
// keyboard (not XTEST's devices), which the helper takes for the person's own.
//   vq-person-input move X Y
//   vq-person-input click X Y
//   vq-person-input key KEYSYM     (hexadecimal, e.g. 0x79 for "y")
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server_devices.hpp"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  vq::helper::testing::ServerDevices devices;
  if (xcb_connection_has_error(devices.c) || !devices.pointer || !devices.keyboard) {
    std::fprintf(stderr, "vq-person-input: no X display with a pointer and a keyboard\n");
    return 1;
  }
  if ((what == "move" || what == "click") && argc == 4) {
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    if (what == "click") {
      devices.click(x, y);
    } else {
      xcb_warp_pointer(devices.c, XCB_NONE, devices.root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    }
  } else if (what == "key" && argc == 3) {
    const auto code = devices.code(static_cast<xcb_keysym_t>(std::strtoul(argv[2], nullptr, 16)));
    if (!code) return 1;
    devices.keys({code});
  } else {
    std::fprintf(stderr, "usage: vq-person-input move|click X Y | key KEYSYM\n");
    return 2;
  }
  xcb_flush(devices.c);
  free(xcb_get_input_focus_reply(devices.c, xcb_get_input_focus(devices.c), nullptr));  // round trip
  xcb_disconnect(devices.c);
  return 0;
}
