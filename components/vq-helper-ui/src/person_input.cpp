// Whose input it is: presses on our windows from XTEST devices are dropped, and the person's own
// keys, buttons and motion (devices that are not XTEST) keep the idle time.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>

#include "vq-input/own_windows.hpp"
#include "vq-input/xtest_source.hpp"
#include "windows.hpp"

namespace vq::helper_ui {

namespace {

// xcb replies and events are allocated with malloc, so they must be released with free and not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Returns 0 when the extension is absent, the version reply fails or the server is older than
// XInput 2; callers take 0 as unusable. The version request also tells the server which version
// this client speaks, so it precedes the event selections in open().
std::uint8_t xinput_opcode(xcb_connection_t* c) {
  const auto* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) return 0;
  std::unique_ptr<xcb_input_xi_query_version_reply_t, FreeDeleter> v(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!v || v->major_version < 2) return 0;
  return xi->major_opcode;
}

}  // namespace

InjectedPressFilter::InjectedPressFilter(xcb_connection_t* connection) : connection_(connection) {
  if (connection_) {
    const auto* xi = xcb_get_extension_data(connection_, &xcb_input_id);
    if (xi && xi->present) xi_opcode_ = xi->major_opcode;
  }
}

bool InjectedPressFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || !message) return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  const std::uint8_t kind = event->response_type & 0x7f;
  auto own = input::process_own_windows();
  if (kind == XCB_BUTTON_PRESS || kind == XCB_BUTTON_RELEASE) {
    // Core presses carry no device: on our windows they cannot be told from injected ones.
    const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(event);
    if (own->contains(b->event)) return ++dropped_, true;
    return false;
  }
  if (kind != XCB_GE_GENERIC || xi_opcode_ == 0) return false;
  const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (ge->extension != xi_opcode_) return false;
  // Button and touch events share the XInput 2 device event layout, so one cast serves the four
  // types. Motion and key events take the default branch and pass.
  switch (ge->event_type) {
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE:
    case XCB_INPUT_TOUCH_BEGIN:
    case XCB_INPUT_TOUCH_END: {
      const auto* d = reinterpret_cast<const xcb_input_button_press_event_t*>(event);
      if (!own->contains(d->event)) return false;
      if (!input::is_xtest_source(connection_, d->sourceid)) return false;
      ++dropped_;
      return true;
    }
    default: return false;
  }
}

// Each early return destroys p, whose destructor closes the connection; xcb requires that even for
// a connection in error. An empty display name becomes null, which makes xcb use DISPLAY.
std::unique_ptr<PersonInput> PersonInput::open(const std::string& display_name) {
  std::unique_ptr<PersonInput> p(new PersonInput);
  p->connection_ = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
  if (!p->connection_ || xcb_connection_has_error(p->connection_)) return nullptr;
  p->xi_opcode_ = xinput_opcode(p->connection_);
  if (p->xi_opcode_ == 0) return nullptr;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(p->connection_)).data;
  // The mask bits must directly follow the header in memory, because the request sends both as one
  // block. The 1 in the header is the mask length in 32-bit words.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
             XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  xcb_input_xi_select_events(p->connection_, screen->root, 1, &mask.head);
  // Hierarchy changes are reported only to selections for all devices, not all master devices,
  // hence a second selection.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } changes{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  xcb_input_xi_select_events(p->connection_, screen->root, 1, &changes.head);
  // xcb buffers requests. Without the flush the selections could stay unsent while the caller
  // waits on fd() for events.
  xcb_flush(p->connection_);
  return p;
}

PersonInput::~PersonInput() {
  if (connection_) xcb_disconnect(connection_);
}

int PersonInput::fd() const { return xcb_get_file_descriptor(connection_); }

// Empties the queue and tells whether at least one raw event came from a device that is not XTEST.
// The loop goes on after the first such event, so nothing stays queued and hierarchy changes are
// still seen.
bool PersonInput::drain() {
  bool person = false;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(raw);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    if (ge->extension != xi_opcode_) continue;
    if (ge->event_type == XCB_INPUT_HIERARCHY) {
      // Device ids can be reused once devices come and go, so cached answers are discarded and
      // asked for again on the next event.
      xtest_.clear();
      continue;
    }
    if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_BUTTON_PRESS &&
        ge->event_type != XCB_INPUT_RAW_MOTION) {
      continue;
    }
    const auto* r = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event.get());
    auto it = xtest_.find(r->sourceid);
    // The answer is kept per source device, so a stream of motion events asks about the device
    // once and not for each event.
    if (it == xtest_.end()) it = xtest_.emplace(r->sourceid, input::is_xtest_source(connection_, r->sourceid)).first;
    person = person || !it->second;
  }
  return person;
}

}  // namespace vq::helper_ui
