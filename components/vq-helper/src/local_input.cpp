/*
 * Tells how long the person at an X display has been idle, keeping input injected through XTEST
 * apart from theirs. With XInput 2, each query drains the waiting raw events and records them by
 * source device; without it, the server's screen saver idle time is used, which cannot tell the
 * two apart. The connection is opened by the first query and again after an error, and a display
 * that cannot be read gives an unknown idle time.
 */
#include "vq-helper/local_input.hpp"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "vq-core/sigpipe_guard.hpp"
#include "vq-input/xtest_source.hpp"

namespace vq::helper {

namespace {


std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class X11LocalInput final : public LocalInputSource {
 public:
  explicit X11LocalInput(std::string name) : name_(std::move(name)) {}
  ~X11LocalInput() override { drop(); }

  HelperUiSink::Idle idle_info() override {
    std::lock_guard lock(mutex_);
    core::SigpipeGuard guard;
    // Events carry the time of the query that read them, not the time they happened.
    const std::uint64_t now = steady_ms();
    if (c_ && xcb_connection_has_error(c_)) drop();
    if (!c_ && !open(now)) return unknown();
    if (xi_opcode_ == 0) return screen_saver_idle();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      // The top bit only marks events sent by another client, so it is masked off before the
      // comparison.
      if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
        const auto* g = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (g->extension == xi_opcode_ &&
            (g->event_type == XCB_INPUT_RAW_KEY_PRESS || g->event_type == XCB_INPUT_RAW_BUTTON_PRESS ||
             g->event_type == XCB_INPUT_RAW_MOTION)) {
          // Raw key, button and motion events share one layout in xcb, so the key struct reads
          // sourceid for all three.
          const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
          record_.event(now, injected(raw->sourceid));
        }
      }
      std::free(event);
    }
    // The poll also returns null on a broken connection, which must not pass for a quiet person.
    if (xcb_connection_has_error(c_)) {
      drop();
      return unknown();
    }
    return record_.idle(now);
  }

 private:
  bool open(std::uint64_t now) {
    int screen = 0;
    // xcb_connect returns an object even on failure, and it has to be disconnected as well, which
    // drop() does. An empty name leaves the choice to the DISPLAY variable.
    c_ = xcb_connect(name_.empty() ? nullptr : name_.c_str(), &screen);
    if (xcb_connection_has_error(c_)) {
      drop();
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      drop();
      return false;
    }
    root_ = it.data->root;
    // Device ids may mean other devices after a reconnect, so the remembered answers go.
    sources_.clear();
    xi_opcode_ = 0;
    if (const auto* xi = xcb_get_extension_data(c_, &xcb_input_id); xi && xi->present) {
      auto* v = xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr);
      if (v && v->major_version >= 2) {
        // The mask bits must follow the header directly in memory; the 1 is their length in
        // four-byte words.
        struct {
          xcb_input_event_mask_t head;
          std::uint32_t bits;
        } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
               XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                   XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        xcb_generic_error_t* error = xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, root_, 1, &mask.head));
        // Set only if the server accepted the selection; at 0, idle_info uses the screen saver
        // time instead.
        if (!error) xi_opcode_ = xi->major_opcode;
        std::free(error);
      }
      std::free(v);
    }
    // The input before this connection: what the server's idle time says; without it, input
    // just now, so that a doubt never reads as nobody at the computer.
    const auto idle = saver_idle();
    record_.start(now, idle.value_or(0));
    return true;
  }

  std::optional<std::uint64_t> saver_idle() {
    const auto* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
    if (!ext || !ext->present) return std::nullopt;
    auto* info = xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr);
    if (!info) return std::nullopt;
    const std::uint64_t idle = info->ms_since_user_input;
    std::free(info);
    return idle;
  }

  // Without XInput 2: every drop of the idle time is input, the person's or injected.
  HelperUiSink::Idle screen_saver_idle() { return drops_.update(saver_idle()); }

  // A display that cannot be read tells nothing of the person; the presence rule takes them as
  // there.
  HelperUiSink::Idle unknown() { return drops_.update(std::nullopt); }

  // Whether a source device is one of XTEST's, asked once per device.
  bool injected(std::uint16_t source) {
    auto it = sources_.find(source);
    // The answer costs a query to the server, so it is kept for later events from the same device.
    if (it == sources_.end()) it = sources_.emplace(source, input::is_xtest_source(c_, source)).first;
    return it->second;
  }

  // Clearing the pointer and the opcode makes the next query connect and negotiate XInput afresh.
  void drop() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
    xi_opcode_ = 0;
    (void)drops_.update(std::nullopt);
  }

  std::string name_;
  std::mutex mutex_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint8_t xi_opcode_ = 0;
  std::map<std::uint16_t, bool> sources_;
  LocalInputRecord record_;
  IdleDrops drops_;
};

}  // namespace

std::shared_ptr<LocalInputSource> x11_local_input(std::string display_name) {
  return std::make_shared<X11LocalInput>(std::move(display_name));
}

}  // namespace vq::helper
