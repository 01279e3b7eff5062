// The kill hotkey on X: passive key grabs on the root window of a connection of its own (with
// the Caps Lock and Num Lock variants of each combination, so that it fires whatever their
// state), XInput 2 raw key presses for the device a press came from, and the injection marks.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "vq-core/sigpipe_guard.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-input/kill_hotkey.hpp"
#include "vq-input/xtest_source.hpp"
#include "xcb_reply.hpp"

namespace vq::input {

namespace {

constexpr std::uint32_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4;
constexpr std::uint32_t kAltL = 0xffe9, kAltR = 0xffea, kMetaL = 0xffe7, kMetaR = 0xffe8;
constexpr std::uint32_t kSuperL = 0xffeb, kSuperR = 0xffec, kNumLock = 0xff7f;

// The keyboard as the grabs need it: key codes by key symbol and the modifier masks.
struct KeyboardMap {
  std::map<std::uint32_t, xcb_keycode_t> keys;  // the lowest key code of each symbol
  // The three defaults stand when the modifier mapping cannot be read or has none of the keys
  // looked for.
  std::uint16_t alt = XCB_MOD_MASK_1;
  std::uint16_t super = XCB_MOD_MASK_4;
  std::uint16_t num_lock = XCB_MOD_MASK_2;

  // Never fails outright: without the keyboard mapping the map stays empty, so that no row finds a
  // key code and no hotkey is registered.
  static KeyboardMap read(xcb_connection_t* c) {
    KeyboardMap m;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> km(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, xcb_keycode_t(first), std::uint8_t(count)), nullptr));
    if (!km) return m;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(km.get());
    const int per = km->keysyms_per_keycode;
    // The reply is one flat table with `per` symbols for each key code. With first = 8 and per =
    // 7, key code 10 at level 1 is syms[2 * 7 + 1], the entry at 15.
    for (int k = 0; k < count; ++k) {
      for (int level = 0; level < per; ++level) {
        const auto sym = syms[k * per + level];
        if (sym != 0 && !m.keys.count(sym)) m.keys.emplace(sym, xcb_keycode_t(first + k));
      }
    }
    Reply<xcb_get_modifier_mapping_reply_t> mm(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!mm) return m;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mm.get());
    const int per_mod = mm->keycodes_per_modifier;
    // Compares with the lowest key code of each symbol, the only one kept in `keys`; a modifier
    // key that repeats a symbol on a higher code does not match.
    auto holds = [&](xcb_keycode_t code, std::initializer_list<std::uint32_t> wanted) {
      for (auto sym : wanted) {
        auto it = m.keys.find(sym);
        if (it != m.keys.end() && it->second == code) return true;
      }
      return false;
    };
    // Modifiers 3 to 7 are Mod1 to Mod5; where Alt, Super and Num Lock sit depends on the keymap.
    for (int mod = 3; mod < 8; ++mod) {
      for (int i = 0; i < per_mod; ++i) {
        const xcb_keycode_t code = codes[mod * per_mod + i];
        if (code == 0) continue;
        // The row number is also the bit: row 3 gives 1 << 3 = 8, which is XCB_MOD_MASK_1.
        const auto mask = std::uint16_t(1u << mod);
        if (holds(code, {kAltL, kAltR, kMetaL, kMetaR})) m.alt = mask;
        if (holds(code, {kSuperL, kSuperR})) m.super = mask;
        if (holds(code, {kNumLock})) m.num_lock = mask;
      }
    }
    (void)kShiftL, (void)kShiftR, (void)kControlL, (void)kControlR;
    return m;
  }
};

// Turns each hotkey id into a group of passive key grabs and remembers them, so that they can be
// given up together. The connection is borrowed and has to outlive this object. There is no
// ungrabbing on destruction: grabs still held end when the connection closes.
class GrabRegistrar final : public HotkeyRegistrar {
 public:
  GrabRegistrar(xcb_connection_t* c, xcb_window_t root, KeyboardMap map) : c_(c), root_(root), map_(std::move(map)) {}

  // All or nothing: either each lock-key variant is grabbed and recorded under the id, or none
  // stays grabbed. A partly held combination would fire or not depending on Caps Lock and Num
  // Lock.
  bool register_hotkey(std::uint16_t id, std::size_t row) override {
    const auto key = keycode(row);
    if (key == 0) return false;
    std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | map_.alt;
    if (id == kHotkeyWithWin) mods |= map_.super;
    std::vector<std::uint16_t> taken;
    for (const auto variant : variants(mods)) {
      // The checked request waits for the server's verdict on this grab, so a refusal is known
      // before the next variant is tried.
      Reply<xcb_generic_error_t> e(xcb_request_check(
          c_, xcb_grab_key_checked(c_, 0, root_, variant, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
      if (e) {
        // BadAccess: another client holds this combination.
        for (const auto held : taken) xcb_ungrab_key(c_, key, root_, held);
        // The ungrabs are only buffered until now; the flush sends them even if no other request
        // follows soon.
        xcb_flush(c_);
        return false;
      }
      taken.push_back(variant);
    }
    // Replaces whatever the id had, without ungrabbing it. An id therefore has to be unregistered
    // before it moves to another row, as choose_hotkey does with the plain one.
    grabs_[id] = {key, std::move(taken)};
    return true;
  }

  void unregister_hotkey(std::uint16_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    for (const auto held : it->second.second) xcb_ungrab_key(c_, it->second.first, root_, held);
    xcb_flush(c_);
    grabs_.erase(it);
  }

  // Zero can stand for "no such key" because X key codes start at 8.
  xcb_keycode_t keycode(std::size_t row) const {
    auto it = map_.keys.find(kHotkeyRows[row].keysym);
    return it == map_.keys.end() ? 0 : it->second;
  }

 private:
  // A grab matches the modifier state exactly, so each lock state needs its own. Control 4, Shift
  // 1 and Alt 8 make 13; with Lock 2 and Num Lock 16 the variants are 13, 15, 29 and 31. If Num
  // Lock's bit is already in `mods`, the last two would repeat the first two and are left out.
  std::vector<std::uint16_t> variants(std::uint16_t mods) const {
    std::vector<std::uint16_t> out{mods, std::uint16_t(mods | XCB_MOD_MASK_LOCK)};
    if (map_.num_lock && !(mods & map_.num_lock)) {
      out.push_back(std::uint16_t(mods | map_.num_lock));
      out.push_back(std::uint16_t(mods | XCB_MOD_MASK_LOCK | map_.num_lock));
    }
    return out;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  KeyboardMap map_;
  std::map<std::uint16_t, std::pair<xcb_keycode_t, std::vector<std::uint16_t>>> grabs_;
};

// The 0 asks the server to create a missing atom, so it does not matter which client names it
// first.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

// Owns the event thread and the pipe that stops it. The thread works on this object through a raw
// pointer, so the object may not go away before the join in its destructor.
struct KillHotkey::Impl {
  KillHotkeyOptions options;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Impl() {
    // The order matters: the byte wakes the thread out of poll, the join waits for its cleanup,
    // and only then are the descriptors closed, since the thread polls wake[0] until it ends.
    if (wake[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t woken = ::write(wake[1], &byte, 1);
    }
    if (thread.joinable()) thread.join();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // The thread's whole life: connect, grab, watch, clean up. Each way out before the event loop
  // fulfils `report` once, because start() blocks on it; an empty choice means no hotkey.
  void run(std::promise<HotkeyChoice> report) {
    core::name_this_thread(core::thread_name::kKillHotkey);
    core::SigpipeGuard guard;
    int screen_number = 0;
    xcb_connection_t* c =
        xcb_connect(options.display_name.empty() ? nullptr : options.display_name.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      report.set_value({});
      return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data) {
      xcb_disconnect(c);
      report.set_value({});
      return;
    }
    const xcb_window_t root = it.data->root;
    GrabRegistrar registrar(c, root, KeyboardMap::read(c));
    const HotkeyChoice choice = choose_hotkey(registrar);
    if (!choice.row) {
      xcb_disconnect(c);
      report.set_value(choice);
      return;
    }
    const xcb_keycode_t key = registrar.keycode(*choice.row);

    // The mark window and its atoms, and the raw presses of XInput 2 (2.2: delivered whatever
    // grabs are active).
    const xcb_window_t marker = xcb_generate_id(c);
    const std::uint32_t property_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, marker, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &property_mask);
    const xcb_atom_t begin = intern(c, "_VQ_INJECTED_KEY_BEGIN");
    const xcb_atom_t end = intern(c, "_VQ_INJECTED_KEY_END");
    // Stays zero when XInput 2 cannot be used, and so doubles as the flag for it in the event
    // loop.
    std::uint8_t xi_opcode = 0;
    if (const auto* xi = xcb_get_extension_data(c, &xcb_input_id); xi && xi->present) {
      Reply<xcb_input_xi_query_version_reply_t> v(
          xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
      // Version 2.1 is enough to pass here, although 2.2 is asked for.
      if (v && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1))) {
        xi_opcode = xi->major_opcode;
        // The request expects the mask bits directly behind the head, whose 1 counts the 32-bit
        // words that follow.
        struct {
          xcb_input_event_mask_t head;
          std::uint32_t bits;
        } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
        xcb_input_xi_select_events(c, root, 1, &mask.head);
      }
    }
    // The atom replies already prove that the server has handled the window's creation, so the id
    // published next names an existing window. The flush sends the event selection, for which no
    // reply was awaited.
    xcb_flush(c);
    auto marks = options.injection_marks ? options.injection_marks : process_injection_marks();
    const InjectionMark mine{marker, begin, end};
    // Published before the report, so that once start() returns, an injector using the same marks
    // can already find this one.
    marks->publish(mine);
    report.set_value(choice);

    bool injecting = false;     // between an injector's two marks
    // True is the neutral value: the decision below then rests on `injecting` alone.
    bool raw_from_xtest = true;  // the last raw press of our key came from an XTEST device
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (!xcb_connection_has_error(c)) {
      // Drains the queue before each poll. Waiting for a reply can move events from the socket
      // into xcb's own queue, where poll on the descriptor would not notice them.
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        Reply<xcb_generic_event_t> event(raw);
        // The top bit only tells that another client sent the event; without it the type compares
        // cleanly.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_PROPERTY_NOTIFY) {
          const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
          if (p->window == marker && p->atom == begin) injecting = true;
          if (p->window == marker && p->atom == end) injecting = false;
        } else if (type == XCB_GE_GENERIC && xi_opcode != 0) {
          const auto* g = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
          if (g->extension == xi_opcode && g->event_type == XCB_INPUT_RAW_KEY_PRESS) {
            const auto* r = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
            if (r->detail == key) raw_from_xtest = is_xtest_source(c, r->sourceid);
          }
        } else if (type == XCB_KEY_PRESS) {
          const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
          // The person's: from a keyboard that is not XTEST, or from XTEST but not sent by the
          // session's injector (another program typing on the person's behalf).
          const bool person = xi_opcode != 0 ? !(raw_from_xtest && injecting) : !injecting;
          // A press from a real keyboard counts even between the marks, an XTEST one only outside
          // them; without XInput 2 the marks alone decide. The callback runs on this thread, so it
          // delays further events and must not destroy the KillHotkey, whose destructor joins this
          // thread.
          if (k->detail == key && person && options.on_press) options.on_press();
          // One raw press speaks for one grabbed press; a later press without a raw event must not
          // inherit its source.
          raw_from_xtest = true;
        }
      }
      // Waits without a time limit; a signal only leads to another round.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    // A mark published since by another hotkey is left in place.
    if (marks->current() == mine) marks->publish(std::nullopt);
    xcb_destroy_window(c, marker);
    xcb_flush(c);
    xcb_disconnect(c);
  }
};

KillHotkey::KillHotkey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KillHotkey::~KillHotkey() = default;

// Empty when no combination could be registered, which is how a caller learns that start() found
// none.
std::optional<std::string> KillHotkey::label() const {
  if (!choice_.row) return std::nullopt;
  return std::string(kHotkeyRows[*choice_.row].label);
}

// Returns an object in any case and blocks until the thread has reported, so `choice_` is settled
// before the caller can read it.
std::unique_ptr<KillHotkey> KillHotkey::start(KillHotkeyOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  std::unique_ptr<KillHotkey> hotkey(new KillHotkey(nullptr));
  if (::pipe(impl->wake) != 0) {
    // With -1 in both ends the destructor neither writes nor closes.
    impl->wake[0] = impl->wake[1] = -1;
    hotkey->impl_ = std::move(impl);
    return hotkey;
  }
  std::promise<HotkeyChoice> report;
  auto answer = report.get_future();
  try {
    // The raw pointer stays good when `impl` is moved below, since the move hands over ownership
    // and leaves the object where it is.
    impl->thread = std::thread([raw = impl.get(), report = std::move(report)]() mutable { raw->run(std::move(report)); });
    hotkey->choice_ = answer.get();
  } catch (const std::exception&) {
    hotkey->choice_ = {};  // no thread, or it ended without a report: no hotkey
  }
  hotkey->impl_ = std::move(impl);
  return hotkey;
}

}  // namespace vq::input
