// The X server's own pointer and keyboard for the helper's test programs: input faked on them
// through XTEST's device requests comes from that device, as the person's own input does.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vq::helper::testing {

// The X server's own input devices (not XTEST).
struct ServerDevices {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint8_t first_event = 0;
  std::uint8_t pointer = 0, keyboard = 0;

  ServerDevices() {
    c = xcb_connect(nullptr, nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto* xi = xcb_get_extension_data(c, &xcb_input_id);
    first_event = xi->first_event;
    free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
      if (name.find("XTEST") != std::string::npos) continue;
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && !pointer) pointer = std::uint8_t(it.data->deviceid);
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && !keyboard) keyboard = std::uint8_t(it.data->deviceid);
    }
    free(r);
  }
  // A person's click takes a moment; a quick one is over within the helper's 100 ms round.
  void click(int x, int y, int hold_ms = 150) {
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    xcb_test_fake_input(c, first_event + 3, 1, XCB_CURRENT_TIME, root, 0, 0, pointer);  // DeviceButtonPress
    xcb_flush(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    xcb_test_fake_input(c, first_event + 4, 1, XCB_CURRENT_TIME, root, 0, 0, pointer);  // DeviceButtonRelease
    xcb_flush(c);
  }
  void keys(const std::vector<xcb_keycode_t>& codes) {
    for (auto k : codes) xcb_test_fake_input(c, first_event + 1, k, XCB_CURRENT_TIME, root, 0, 0, keyboard);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      xcb_test_fake_input(c, first_event + 2, *it, XCB_CURRENT_TIME, root, 0, 0, keyboard);
    }
    xcb_flush(c);
  }
  xcb_keycode_t code(xcb_keysym_t sym) {
    const auto* setup = xcb_get_setup(c);
    auto* km = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    const auto* syms = xcb_get_keyboard_mapping_keysyms(km);
    xcb_keycode_t found = 0;
    for (int k = 0; k <= setup->max_keycode - setup->min_keycode && !found; ++k) {
      for (int l = 0; l < km->keysyms_per_keycode; ++l) {
        if (syms[k * km->keysyms_per_keycode + l] == sym) found = xcb_keycode_t(setup->min_keycode + k);
      }
    }
    free(km);
    return found;
  }
};

}  // namespace vq::helper::testing
