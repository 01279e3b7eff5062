/*
 * Collects the input events that reach a window of its own on an X server and turns them into
 * RecordedEvent values. Opening connects, loads the keyboard map, selects XInput 2 events on the
 * new window, then maps and focuses it. After that, next() takes events off the connection's queue
 * and passes them through handle(), which keeps key, button and motion events and drops the rest.
 * The loaded map is shared state: a change notice in the same queue reloads it, so later key
 * events are read with the new map.
 */
#include "event_recorder.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// xcb's XKB header names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

#include "vq-input/xtest_source.hpp"

namespace vq::input::testing {

namespace {

// Seconds and nanoseconds are joined into microseconds: 1 s and 500,000,000 ns give 1,500,000.
std::int64_t wall_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace

struct EventRecorder::Keymap {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  std::int32_t device = -1;
  ~Keymap() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }
  // The new map is fetched before the old one is released, so a failed fetch leaves the old pair
  // in use. The fresh state starts with no modifiers, which is enough because handle() sets them
  // from each key event.
  void reload(xcb_connection_t* c) {
    xkb_keymap* fresh = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!fresh) return;
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    keymap = fresh;
    state = xkb_state_new(keymap);
  }
};

std::unique_ptr<EventRecorder> EventRecorder::open(const std::string& display_name, std::int16_t x, std::int16_t y,
                                                   std::uint16_t width, std::uint16_t height, std::string* why) {
  auto fail = [&](const char* reason) -> std::unique_ptr<EventRecorder> {
    if (why) *why = reason;
    return nullptr;
  };
  std::unique_ptr<EventRecorder> r(new EventRecorder());
  int screen_number = 0;
  // An empty name becomes null, which makes xcb read the DISPLAY variable. From here the recorder
  // owns the connection, so every early return closes it through the destructor.
  r->c_ = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (!r->c_ || xcb_connection_has_error(r->c_)) return fail("no X display");
  xcb_connection_t* c = r->c_;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("no X screen");
  const xcb_screen_t* screen = it.data;

  const auto* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) return fail("no XInput");
  r->xinput_opcode_ = xi->major_opcode;
  // The server expects a client to announce its XInput 2 version before it uses other XInput 2
  // requests.
  std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));

  r->keymap_ = std::make_unique<Keymap>();
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &r->xkb_event_, nullptr))
    return fail("no XKB");
  r->keymap_->device = xkb_x11_get_core_keyboard_device_id(c);
  r->keymap_->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  r->keymap_->reload(c);
  if (!r->keymap_->keymap) return fail("no keymap");
  const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                              XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                              XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  xcb_xkb_select_events_aux(c, std::uint16_t(r->keymap_->device), events, 0, events, parts, parts, &details);

  r->window_ = xcb_generate_id(c);
  // The values must stand in the bit order of the mask below: background, override-redirect,
  // events. Override-redirect keeps a window manager from moving the window, and the structure
  // events bring the map notice awaited below.
  const std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, r->window_, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  // The request reads mask_len 32-bit words straight after the header, so the mask has to follow
  // it in memory.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } mask{};
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
              XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
              XCB_INPUT_XI_EVENT_MASK_MOTION;
  xcb_input_xi_select_events(c, r->window_, 1, &mask.head);
  xcb_map_window(c, r->window_);
  xcb_flush(c);
  // Focus can be given only once the window is viewable.
  bool mapped = false;
  // Other events that arrive before the map notice are discarded, and the wait has no time limit.
  while (!mapped) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    if (!e) return fail("X connection lost");
    mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
    std::free(e);
  }
  r->focus();
  return r;
}

EventRecorder::~EventRecorder() {
  keymap_.reset();
  if (c_) xcb_disconnect(c_);
}

int EventRecorder::fd() const { return xcb_get_file_descriptor(c_); }

// The focus query is a round trip: once its reply is in, the server has processed the focus
// request before it.
void EventRecorder::focus() {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// The caller keeps ownership of the raw event and frees it afterwards.
std::optional<RecordedEvent> EventRecorder::handle(void* raw) {
  auto* e = static_cast<xcb_generic_event_t*>(raw);
  // The top bit only marks events sent by another client, so it is masked off.
  const std::uint8_t type = e->response_type & 0x7f;
  if (type == xkb_event_ || type == XCB_MAPPING_NOTIFY) {
    keymap_->reload(c_);
    return std::nullopt;
  }
  if (type != XCB_GE_GENERIC) return std::nullopt;
  auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
  // Events of several extensions arrive under the one generic type; the opcode picks out XInput's.
  if (ge->extension != xinput_opcode_) return std::nullopt;
  RecordedEvent out;
  switch (ge->event_type) {
    case XCB_INPUT_MOTION: out.kind = RecordedEvent::Kind::motion; break;
    case XCB_INPUT_BUTTON_PRESS: out.kind = RecordedEvent::Kind::button_press; break;
    case XCB_INPUT_BUTTON_RELEASE: out.kind = RecordedEvent::Kind::button_release; break;
    case XCB_INPUT_KEY_PRESS: out.kind = RecordedEvent::Kind::key_press; break;
    case XCB_INPUT_KEY_RELEASE: out.kind = RecordedEvent::Kind::key_release; break;
    default: return std::nullopt;
  }
  // Key, button and motion events share one layout.
  const auto* d = reinterpret_cast<const xcb_input_button_press_event_t*>(e);
  out.at_us = wall_us();
  // Root coordinates are 16.16 fixed point: 21004288 is 320.5 and becomes pixel 320.
  out.x = d->root_x >> 16;
  out.y = d->root_y >> 16;
  // The events are selected on master devices, so sourceid is what names the device behind the
  // master.
  out.injected = is_xtest_source(c_, d->sourceid);
  if (out.kind == RecordedEvent::Kind::button_press || out.kind == RecordedEvent::Kind::button_release)
    out.button = d->detail;
  if (out.kind == RecordedEvent::Kind::key_press || out.kind == RecordedEvent::Kind::key_release) {
    out.keycode = d->detail;
    // The event carries the modifiers and layout in force just before the key, so no earlier event
    // is needed to read it. With Shift in mods.base, the A key of a US layout gives "A".
    xkb_state_update_mask(keymap_->state, d->mods.base, d->mods.latched, d->mods.locked, d->group.base,
                          d->group.latched, d->group.locked);
    out.keysym = xkb_state_key_get_one_sym(keymap_->state, d->detail);
    char text[16] = {};
    // The result counts the closing NUL and is 0 for a symbol without a character, so Shift leaves
    // the text empty. Control is not applied: Ctrl+A still gives "a".
    if (xkb_keysym_to_utf8(out.keysym, text, sizeof text) > 0) out.text = text;
  }
  return out;
}

// The deadline is fixed at the start, so ignored events do not prolong the wait. Queued events are
// looked at first, even with a zero timeout. An empty result means either a timeout or a lost
// connection.
std::optional<RecordedEvent> EventRecorder::next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The queue has to be emptied before poll(), because xcb may already have read events off the
    // socket, and poll() would not wake for those.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      auto recorded = handle(e);
      std::free(e);
      if (recorded) return recorded;
    }
    if (xcb_connection_has_error(c_)) return std::nullopt;
    // With a 150 ms timeout and an ignored event at 100 ms, 50 ms are left. Less than 1 ms rounds
    // down to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd(), POLLIN, 0};
    poll(&p, 1, int(left.count()));
  }
}

// Each recorded event starts a new quiet period, so this returns only after a full one without
// any, or when the connection fails.
void EventRecorder::drain(std::chrono::milliseconds quiet) {
  while (next(quiet)) {
  }
}

}  // namespace vq::input::testing
