// Whose press it is: presses on our windows from XTEST devices are dropped.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>

#include "vq-input/own_windows.hpp"
#include "vq-input/xtest_source.hpp"
#include "windows.hpp"

namespace vq::helper_ui {

// The major opcode is assigned by the server at run time, so it is looked up here and later
// compared with each generic event. A value of 0 makes the filter pass generic events through.
InjectedPressFilter::InjectedPressFilter(xcb_connection_t* connection,
                                         std::function<bool(std::uint32_t window)> injected_at)
    : connection_(connection), injected_at_(std::move(injected_at)) {
  if (connection_) {
    const auto* xi = xcb_get_extension_data(connection_, &xcb_input_id);
    if (xi && xi->present) xi_opcode_ = xi->major_opcode;
  }
}

// Returning true tells Qt to stop handling the event, so a dropped press never reaches a widget.
// Returning false leaves it to Qt.
bool InjectedPressFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || !message) return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit marks events sent with SendEvent. Masking it off gives those the same treatment as
  // ordinary ones.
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
  switch (ge->event_type) {
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE:
    case XCB_INPUT_TOUCH_BEGIN:
    case XCB_INPUT_TOUCH_END: {
      const auto* d = reinterpret_cast<const xcb_input_button_press_event_t*>(event);
      if (!own->contains(d->event)) return false;
      // The device is tested first. injected_at_ is asked only when the source is not XTEST, and
      // an empty function counts as a no.
      if (!input::is_xtest_source(connection_, d->sourceid) && !(injected_at_ && injected_at_(d->event))) return false;
      ++dropped_;
      return true;
    }
    default: return false;
  }
}

}  // namespace vq::helper_ui
