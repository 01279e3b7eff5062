#include "vq-input/x11_injector.hpp"

#include <pthread.h>
#include <signal.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
// xcb's XKB header names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vq-core/sigpipe_guard.hpp"
#include "vq-capture/x11_capture.hpp"
#include "vq-input/hid_keys.hpp"
#include "vq-input/pointer_mapping.hpp"
#include "xcb_reply.hpp"

namespace vq::input {

namespace {

struct KeymapUnref {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateUnref {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ContextUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

using vq::core::SigpipeGuard;

std::int16_t coordinate(std::int32_t v) {
  return std::int16_t(std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                               std::numeric_limits<std::int16_t>::max()));
}

// One thing a step does, before the lock and own-window filters.
struct Action {
  enum class Kind : std::uint8_t { move, button, wheel_click, key, character };
  Kind kind = Kind::move;
  bool down = false;       // button and key
  std::uint8_t button = 0; // logical X button (button, wheel_click)
  xkb_keycode_t key = 0;   // key
  char32_t character = 0;  // character
  Pixel at;                // move
};

constexpr int kMaxDepth = 64;

class X11Injector final : public InputInjector {
 public:
  explicit X11Injector(X11InjectorOptions options) : options_(std::move(options)) {
    own_ = options_.own_windows ? options_.own_windows : process_own_windows();
    marks_ = options_.injection_marks ? options_.injection_marks : process_injection_marks();
    lock_ = options_.make_lock ? options_.make_lock() : media::x11_session_lock(options_.display_name);
    SigpipeGuard guard;
    int screen_number = 0;
    c_ = xcb_connect(options_.display_name.empty() ? nullptr : options_.display_name.c_str(), &screen_number);
    if (!c_ || xcb_connection_has_error(c_)) {
      setup_error_ = "no X display";
      return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data) {
      setup_error_ = "no X screen";
      return;
    }
    root_ = it.data->root;
    screen_width_ = it.data->width_in_pixels;
    screen_height_ = it.data->height_in_pixels;
    const auto* xtest = xcb_get_extension_data(c_, &xcb_test_id);
    if (!xtest || !xtest->present) {
      setup_error_ = "XTEST missing";
      return;
    }
    Reply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(c_, xcb_test_get_version(c_, 2, 2), nullptr));
    if (!version) {
      setup_error_ = "XTEST GetVersion";
      return;
    }
    if (!xkb_x11_setup_xkb_extension(c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkb_event_, nullptr)) {
      setup_error_ = "XKB missing";
      return;
    }
    keyboard_ = xkb_x11_get_core_keyboard_device_id(c_);
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (keyboard_ < 0 || !context_) {
      setup_error_ = "XKB keyboard";
      return;
    }
    // Keymap changes (a new layout, our own spare keys) are noticed from these events.
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    xcb_xkb_select_events_aux(c_, std::uint16_t(keyboard_), events, 0, events, parts, parts, &details);
    // Display changes are noticed from RandR's events; the primary display is read again then.
    if (const auto* randr = xcb_get_extension_data(c_, &xcb_randr_id); randr && randr->present) {
      std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      randr_event_ = randr->first_event;
      xcb_randr_select_input(c_, root_,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }
    if (const auto* ss = xcb_get_extension_data(c_, &xcb_screensaver_id); ss && ss->present) saver_ = true;
    load_pointer_map();
    refresh_primary();
    xcb_flush(c_);
    ready_ = true;
  }

  ~X11Injector() override {
    if (!c_) return;
    SigpipeGuard guard;
    // What our presses still hold down is let go, locked or not (a key left down goes on repeating).
    if (ready_ && !xcb_connection_has_error(c_) && (!keys_down_.empty() || !buttons_down_.empty())) {
      ServerGrab grab(c_);
      (void)release_keeping_saver(std::vector<std::uint8_t>(keys_down_.begin(), keys_down_.end()),
                                  std::vector<std::uint8_t>(buttons_down_.begin(), buttons_down_.end()));
    }
    // Our spare key codes get their empty mapping back.
    for (const auto& [key, sym] : mapped_) {
      (void)sym;
      const xcb_keysym_t none = 0;
      xcb_change_keyboard_mapping(c_, 1, xcb_keycode_t(key), 1, &none);
    }
    xcb_flush(c_);
    if (!mapped_.empty()) std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    state_.reset();
    keymap_.reset();
    xcb_disconnect(c_);
  }

  void set_input_target(std::optional<DisplayRect> target) override { target_ = target; }

  std::optional<std::size_t> held_down() const override { return keys_down_.size() + buttons_down_.size(); }

  Result<void, InjectError> inject_input(const InjectStep& step) override {
    if (!ready_) return err(InjectError{setup_error_, 0});
    SigpipeGuard guard;
    if (xcb_connection_has_error(c_)) return err(InjectError{"X connection", 0});
    drain_events();
    focus_checked_ = false;
    state_.reset();

    std::vector<Action> actions = to_actions(step);
    // The lock is asked before the grab: its own connection would wait behind it. Nobody else's
    // requests are served between the screen saver's state and our input, so no input of ours
    // can end a screen saver that came on after the lock was asked.
    const bool locked = !lock_ || media::is_session_locked(*lock_);
    ServerGrab grab(c_);
    if (locked || screen_saver_on()) return only_releases(actions);
    let_go_of_keys_at_own_focus();
    for (const auto& a : actions) {
      switch (a.kind) {
        case Action::Kind::move:
          pointer_ = a.at;
          pointer_known_ = true;
          queue(a);
          break;
        case Action::Kind::button:
          if (a.down) {
            // The pointer has to be where the moves put it before the window under it is asked.
            VQ_TRY(flush());
            if (own_at_cursor() || (pointer_known_ && own_at(pointer_.x, pointer_.y))) break;
          }
          queue(a);
          break;
        case Action::Kind::key:
        case Action::Kind::character:
          // The release of a key let go of already is no longer ours to send.
          if (a.kind == Action::Kind::key && keys_let_go_.erase(std::uint8_t(a.key)) != 0 && !a.down) break;
          if ((a.kind == Action::Kind::character || a.down) && focus_is_own()) break;
          queue(a);
          break;
        case Action::Kind::wheel_click:
          queue(a);
          break;
      }
    }
    return flush();
  }

 private:
  // Holds the X server for this connection alone while it lives.
  class ServerGrab {
   public:
    explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
    ~ServerGrab() {
      xcb_ungrab_server(c_);
      xcb_flush(c_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

   private:
    xcb_connection_t* c_;
  };

  // ---- the lock ----

  // While the session is locked, or the screen saver is on, no press, motion, wheel turn or text
  // reaches the X server: any input would end the screen saver, and a press could reach the lock.
  // The release of a key or button our presses hold down goes at once all the same: a key left
  // down would go on repeating into whatever has the focus once the screen is unlocked, and the
  // person's answers count it as the technician's until it is up. Called in the server grab.
  Result<void, InjectError> only_releases(const std::vector<Action>& actions) {
    pointer_known_ = false;
    std::vector<std::uint8_t> keys, buttons;
    for (const auto& a : actions) {
      if (a.kind == Action::Kind::key && !a.down) {
        keys_let_go_.erase(std::uint8_t(a.key));
        if (keys_down_.count(std::uint8_t(a.key))) keys.push_back(std::uint8_t(a.key));
      } else if (a.kind == Action::Kind::button && !a.down) {
        const auto physical = physical_button(a.button, pointer_map_);
        if (buttons_down_.count(physical)) buttons.push_back(physical);
      }
    }
    return release_keeping_saver(keys, buttons);
  }

  // Lets go of keys and buttons our presses hold down. An active screen saver is turned on again
  // in the same server grab (the caller holds it): the release ends it as any input does, and
  // the person's screen stays as it was.
  Result<void, InjectError> release_keeping_saver(const std::vector<std::uint8_t>& keys,
                                                  const std::vector<std::uint8_t>& buttons) {
    if (keys.empty() && buttons.empty()) return {};
    // Only a saver known to be on is turned on again.
    const bool saver = screen_saver_state().value_or(false);
    for (const auto key : keys) {
      fake(XCB_KEY_RELEASE, key);
      keys_down_.erase(key);
    }
    for (const auto button : buttons) {
      fake(XCB_BUTTON_RELEASE, button);
      buttons_down_.erase(button);
    }
    if (saver) xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_ACTIVE);
    return flush();
  }

  // A key the technician holds goes on repeating wherever the focus is. When the focus came to
  // one of our windows since it was pressed (it follows the pointer under some window managers)
  // the key is let go before anything else, so that its repeats stop there.
  void let_go_of_keys_at_own_focus() {
    if (keys_down_.empty() || !focus_is_own()) return;
    for (const auto key : keys_down_) {
      fake(XCB_KEY_RELEASE, key);
      keys_let_go_.insert(key);
    }
    keys_down_.clear();
  }

  // Whether the display's screen saver is on (or cycling); false without the extension.
  // A server that does not answer cannot be told to be free of it.
  bool screen_saver_on() { return screen_saver_state().value_or(true); }

  // The screen saver's state: on (or cycling), off (or no extension), or none when the server
  // does not answer.
  std::optional<bool> screen_saver_state() {
    if (!saver_) return false;
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr));
    if (!info) return std::nullopt;
    return info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE;
  }

  // ---- steps to actions ----

  std::vector<Action> to_actions(const InjectStep& step) {
    std::vector<Action> out;
    if (const auto* m = std::get_if<step::PointerMove>(&step)) {
      const DisplayRect rect = target_ ? *target_ : primary_;
      Action a;
      a.kind = Action::Kind::move;
      a.at = landing_pixel(m->x, m->y, rect);
      out.push_back(a);
    } else if (const auto* b = std::get_if<step::PointerButton>(&step)) {
      const auto button = x_button(b->button);
      if (button == 0) return out;
      Action a;
      a.kind = Action::Kind::button;
      a.button = button;
      a.down = b->down;
      out.push_back(a);
    } else if (const auto* w = std::get_if<step::Wheel>(&step)) {
      for (const auto click : wheel_.turn(w->dx, w->dy)) {
        Action a;
        a.kind = Action::Kind::wheel_click;
        a.button = click;
        out.push_back(a);
      }
    } else if (const auto* k = std::get_if<step::Key>(&step)) {
      const auto name = xkb_key_name(k->usage);
      if (!name || !ensure_keymap()) return out;
      const xkb_keycode_t key = xkb_keymap_key_by_name(keymap_.get(), std::string(*name).c_str());
      if (key == XKB_KEYCODE_INVALID || key > 255) return out;
      Action a;
      a.kind = Action::Kind::key;
      a.key = key;
      a.down = k->down;
      out.push_back(a);
    } else if (const auto* t = std::get_if<step::Text>(&step)) {
      for (const char32_t ch : typed_characters(t->text)) {
        Action a;
        a.kind = Action::Kind::character;
        a.character = ch;
        out.push_back(a);
      }
    }
    return out;
  }

  // ---- sending ----

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    // A key press goes between the two marks of a watching kill hotkey (injection_marks.hpp).
    const auto mark = type == XCB_KEY_PRESS ? marks_->current() : std::nullopt;
    if (mark) xcb_change_property(c_, XCB_PROP_MODE_REPLACE, mark->window, mark->begin_atom, XCB_ATOM_CARDINAL, 32, 0, nullptr);
    pending_.push_back(xcb_test_fake_input_checked(c_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0));
    if (mark) xcb_change_property(c_, XCB_PROP_MODE_REPLACE, mark->window, mark->end_atom, XCB_ATOM_CARDINAL, 32, 0, nullptr);
  }

  void queue(const Action& a) {
    switch (a.kind) {
      case Action::Kind::move:
        fake(XCB_MOTION_NOTIFY, 0, coordinate(a.at.x), coordinate(a.at.y));
        break;
      case Action::Kind::button: {
        const auto physical = physical_button(a.button, pointer_map_);
        fake(a.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, physical);
        if (a.down)
          buttons_down_.insert(physical);
        else
          buttons_down_.erase(physical);
        break;
      }
      case Action::Kind::wheel_click: {
        const auto physical = physical_button(a.button, pointer_map_);
        fake(XCB_BUTTON_PRESS, physical);
        fake(XCB_BUTTON_RELEASE, physical);
        break;
      }
      case Action::Kind::key:
        fake(a.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, std::uint8_t(a.key));
        if (a.down)
          keys_down_.insert(std::uint8_t(a.key));
        else
          keys_down_.erase(std::uint8_t(a.key));
        break;
      case Action::Kind::character:
        type_character(a.character);
        break;
    }
  }

  // Sends what is queued and waits for the server to have handled it; the first failed request
  // is the call's error.
  Result<void, InjectError> flush() {
    std::optional<InjectError> failed;
    for (const auto cookie : pending_) {
      Reply<xcb_generic_error_t> e(xcb_request_check(c_, cookie));
      if (e && !failed) failed = InjectError{"XTestFakeInput", e->error_code};
    }
    for (const auto cookie : remaps_) {
      Reply<xcb_generic_error_t> e(xcb_request_check(c_, cookie));
      if (e && !failed) failed = InjectError{"ChangeKeyboardMapping", e->error_code};
    }
    pending_.clear();
    remaps_.clear();
    if (const int e = xcb_connection_has_error(c_)) return err(InjectError{"X connection", std::uint32_t(e)});
    if (failed) return err(*failed);
    return {};
  }

  // ---- text ----

  struct Typing {
    xkb_keycode_t key = 0;
    bool shift = false;
  };

  void type_character(char32_t ch) {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(ch);
    if (sym == XKB_KEY_NoSymbol || !ensure_keymap()) return;
    auto typing = find_in_keymap(sym);
    if (!typing && map_spare(sym) && ensure_keymap()) typing = find_in_keymap(sym);
    if (!typing) return;
    if (mapped_.count(typing->key)) touch(typing->key);
    const xkb_keycode_t shift = xkb_keymap_key_by_name(keymap_.get(), "LFSH");
    const bool with_shift = typing->shift && shift != XKB_KEYCODE_INVALID && shift <= 255;
    if (with_shift) fake(XCB_KEY_PRESS, std::uint8_t(shift));
    fake(XCB_KEY_PRESS, std::uint8_t(typing->key));
    fake(XCB_KEY_RELEASE, std::uint8_t(typing->key));
    if (with_shift) fake(XCB_KEY_RELEASE, std::uint8_t(shift));
  }

  // A key of the keymap that gives the symbol with the modifiers as they are, or with Shift
  // added when it is not down.
  std::optional<Typing> find_in_keymap(xkb_keysym_t sym) {
    xkb_state* now = current_state();
    if (!now) return std::nullopt;
    std::optional<Typing> with_shift;
    xkb_keymap* km = keymap_.get();
    const bool shift_active = xkb_state_mod_name_is_active(now, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(km); key <= xkb_keymap_max_keycode(km) && key <= 255; ++key) {
      const xkb_layout_index_t layout = xkb_state_key_get_layout(now, key);
      if (layout == XKB_LAYOUT_INVALID) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, key, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(km, key, layout, level, &syms) != 1 || syms[0] != sym) continue;
        if (xkb_state_key_get_level(now, key, layout) == level) return Typing{key, false};
        if (!with_shift && !shift_active && shifted_level(key, layout) == level) with_shift = Typing{key, true};
      }
    }
    return with_shift;
  }

  // The level the key gives with Shift held on top of the present modifiers.
  xkb_level_index_t shifted_level(xkb_keycode_t key, xkb_layout_index_t layout) {
    xkb_state* now = current_state();
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_.get(), XKB_MOD_NAME_SHIFT);
    if (!now || shift == XKB_MOD_INVALID) return XKB_LEVEL_INVALID;
    std::unique_ptr<xkb_state, StateUnref> probe(xkb_state_new(keymap_.get()));
    if (!probe) return XKB_LEVEL_INVALID;
    xkb_state_update_mask(probe.get(), xkb_state_serialize_mods(now, XKB_STATE_MODS_DEPRESSED) | (1u << shift),
                          xkb_state_serialize_mods(now, XKB_STATE_MODS_LATCHED),
                          xkb_state_serialize_mods(now, XKB_STATE_MODS_LOCKED), 0, 0,
                          xkb_state_serialize_layout(now, XKB_STATE_LAYOUT_EFFECTIVE));
    return xkb_state_key_get_level(probe.get(), key, layout);
  }

  // Gives a spare key code (one without symbols; the one used longest ago) the symbol: its
  // lower and upper case as the two levels, as a letter key has them, so that Caps Lock and Shift
  // work on it as on any other key (a symbol without case on both levels). The mapping stays
  // until the injector goes, so that clients that read the keymap late still see the symbol.
  bool map_spare(xkb_keysym_t sym) {
    if (spares_.empty()) return false;
    const xkb_keycode_t key = spares_.front();
    touch(key);
    const xcb_keysym_t syms[2] = {xkb_keysym_to_lower(sym), xkb_keysym_to_upper(sym)};
    remaps_.push_back(xcb_change_keyboard_mapping_checked(c_, 1, xcb_keycode_t(key), 2, syms));
    mapped_[key] = syms[0];
    keymap_dirty_ = true;
    return true;
  }

  void touch(xkb_keycode_t key) {
    spares_.erase(std::remove(spares_.begin(), spares_.end(), key), spares_.end());
    spares_.push_back(key);
  }

  // ---- keymap, modifiers and pointer mapping ----

  xkb_state* current_state() {
    if (!state_ && keymap_) state_.reset(xkb_x11_state_new_from_device(keymap_.get(), c_, keyboard_));
    return state_.get();
  }

  bool ensure_keymap() {
    if (keymap_ && !keymap_dirty_) return true;
    // Requests already queued (a spare key's mapping) have to reach the server first.
    xcb_flush(c_);
    std::unique_ptr<xkb_keymap, KeymapUnref> fresh(
        xkb_x11_keymap_new_from_device(context_.get(), c_, keyboard_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!fresh) return keymap_ != nullptr;
    state_.reset();
    keymap_ = std::move(fresh);
    keymap_dirty_ = false;
    xkb_keymap* km = keymap_.get();
    // Our spares keep their symbol only while the keymap still has it there.
    for (auto it = mapped_.begin(); it != mapped_.end();) {
      const xkb_keysym_t* syms = nullptr;
      const bool kept = xkb_keymap_num_layouts_for_key(km, it->first) > 0 &&
                        xkb_keymap_key_get_syms_by_level(km, it->first, 0, 0, &syms) == 1 && syms[0] == it->second;
      it = kept ? std::next(it) : mapped_.erase(it);
    }
    std::vector<xkb_keycode_t> spares;
    for (xkb_keycode_t key = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(km));
         key <= xkb_keymap_max_keycode(km) && key <= 255; ++key) {
      if (mapped_.count(key) || xkb_keymap_num_layouts_for_key(km, key) == 0) spares.push_back(key);
    }
    // Keep the order of use; new spares first, the highest key codes before the lower ones.
    std::vector<xkb_keycode_t> ordered;
    for (auto it = spares.rbegin(); it != spares.rend(); ++it)
      if (std::find(spares_.begin(), spares_.end(), *it) == spares_.end()) ordered.push_back(*it);
    for (const auto key : spares_)
      if (std::find(spares.begin(), spares.end(), key) != spares.end()) ordered.push_back(key);
    spares_ = std::move(ordered);
    return true;
  }

  void load_pointer_map() {
    Reply<xcb_get_pointer_mapping_reply_t> map(
        xcb_get_pointer_mapping_reply(c_, xcb_get_pointer_mapping(c_), nullptr));
    pointer_map_.clear();
    if (!map) return;
    const std::uint8_t* m = xcb_get_pointer_mapping_map(map.get());
    pointer_map_.assign(m, m + xcb_get_pointer_mapping_map_length(map.get()));
  }

  void drain_events() {
    bool pointer = false, primary_dirty = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY) {
        const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
        if (m->request == XCB_MAPPING_POINTER)
          pointer = true;
        else
          keymap_dirty_ = true;
      } else if (type == xkb_event_) {
        keymap_dirty_ = true;
      } else if (randr_event_ && (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                  type == randr_event_ + XCB_RANDR_NOTIFY)) {
        primary_dirty = true;
      }
      std::free(e);
    }
    if (pointer) load_pointer_map();
    if (primary_dirty) refresh_primary();
  }

  // The primary display: the first one marked primary (the one at 0, 0), else the first one,
  // else the whole X screen.
  void refresh_primary() {
    if (Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr)}) {
      screen_width_ = g->width;
      screen_height_ = g->height;
    }
    primary_ = DisplayRect{0, 0, screen_width_, screen_height_};
    auto displays = media::x11_list_displays(options_.display_name);
    if (!displays.ok() || displays->empty()) return;
    const auto& list = *displays;
    const auto it = std::find_if(list.begin(), list.end(), [](const media::DisplayInfo& d) { return d.primary; });
    const auto& d = it != list.end() ? *it : list.front();
    primary_ = DisplayRect{d.left, d.top, d.width, d.height};
  }

  // ---- our own windows ----

  // Whether the point lies in one of our windows (or in a window inside one of them).
  bool own_at(std::int32_t x, std::int32_t y) {
    if (own_->empty()) return false;
    xcb_window_t w = root_;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      Reply<xcb_translate_coordinates_reply_t> r(xcb_translate_coordinates_reply(
          c_, xcb_translate_coordinates(c_, root_, w, coordinate(x), coordinate(y)), nullptr));
      if (!r || r->child == XCB_NONE) return false;
      if (own_->contains(r->child)) return true;
      w = r->child;
    }
    return false;
  }

  bool own_at_cursor() {
    if (own_->empty()) return false;
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    return p && p->same_screen && own_at(p->root_x, p->root_y);
  }

  // Whether keys would go to one of our windows: the focus window or one of its ancestors is
  // ours, or the focus follows the pointer and the pointer is over one of ours.
  bool focus_is_own() {
    if (focus_checked_) return focus_own_;
    focus_checked_ = true;
    focus_own_ = false;
    if (own_->empty()) return false;
    Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!f || f->focus == XCB_NONE) return false;
    if (f->focus == XCB_INPUT_FOCUS_POINTER_ROOT || f->focus == root_) return focus_own_ = own_at_cursor();
    xcb_window_t w = f->focus;
    for (int depth = 0; depth < kMaxDepth && w != XCB_NONE && w != root_; ++depth) {
      if (own_->contains(w)) return focus_own_ = true;
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!t) break;
      w = t->parent;
    }
    return false;
  }

  X11InjectorOptions options_;
  std::shared_ptr<OwnWindows> own_;
  std::shared_ptr<InjectionMarks> marks_;
  std::unique_ptr<media::SessionLock> lock_;
  xcb_connection_t* c_ = nullptr;
  bool ready_ = false;
  std::string setup_error_ = "no X display";
  xcb_window_t root_ = XCB_NONE;
  std::uint32_t screen_width_ = 0, screen_height_ = 0;
  std::uint8_t xkb_event_ = 0;
  std::uint8_t randr_event_ = 0;
  std::int32_t keyboard_ = -1;
  std::unique_ptr<xkb_context, ContextUnref> context_;
  std::unique_ptr<xkb_keymap, KeymapUnref> keymap_;
  std::unique_ptr<xkb_state, StateUnref> state_;  // the modifiers as of this call, read once
  bool keymap_dirty_ = true;
  std::map<xkb_keycode_t, xkb_keysym_t> mapped_;  // spare key codes we gave a symbol
  std::vector<xkb_keycode_t> spares_;             // spare key codes, used longest ago first
  std::vector<std::uint8_t> pointer_map_;
  std::optional<DisplayRect> target_;
  DisplayRect primary_;
  bool pointer_known_ = false;
  Pixel pointer_;
  WheelClicks wheel_;
  bool focus_checked_ = false, focus_own_ = false;
  std::vector<xcb_void_cookie_t> pending_, remaps_;
  bool saver_ = false;  // the display has the screen-saver extension
  // Key codes and physical buttons our presses hold down in the X server.
  std::set<std::uint8_t> keys_down_, buttons_down_;
  // Keys let go of because the focus came to one of our windows while they were held.
  std::set<std::uint8_t> keys_let_go_;
};

}  // namespace

std::unique_ptr<InputInjector> make_x11_input_injector(X11InjectorOptions options) {
  return std::make_unique<X11Injector>(std::move(options));
}

}  // namespace vq::input
