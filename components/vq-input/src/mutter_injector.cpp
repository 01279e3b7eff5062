/*
 * Turns each inject step into calls on a Mutter remote desktop session. A step first needs a
 * living session, then the lock state decides: while locked, presses, motion, wheel turns and text
 * are dropped without an error, but releases still go through so that nothing stays held. Keys and
 * buttons are translated to evdev codes by the two functions at the end, while text goes as key
 * symbols. The wheel remainder and the target display carry over from one step to the next.
 */
#include "vq-input/mutter_injector.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <mutex>
#include <string>

#include "vq-input/hid_keys.hpp"
#include "vq-input/pointer_mapping.hpp"

namespace vq::input {

namespace {

// The evdev key codes by XKB key name: the "evdev" rules' key codes, which name keys, not what
// a layout puts on them. XKB key codes are evdev codes + 8.
constexpr std::uint32_t kXkbEvdevOffset = 8;

// Built on the first call and kept for the life of the process, so callers must not unref it. A
// failed build is kept too: evdev_key_code then finds no key for the rest of the run.
xkb_keymap* evdev_keymap() {
  static xkb_keymap* keymap = [] {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return static_cast<xkb_keymap*>(nullptr);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* made = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    return made;
  }();
  return keymap;
}

// X wheel buttons as discrete axis steps: axis 0 vertical, 1 horizontal; down and right positive.
struct AxisStep {
  std::uint32_t axis;
  std::int32_t steps;
};
std::optional<AxisStep> axis_step(std::uint8_t click) {
  switch (click) {
    case 4: return AxisStep{0, -1};
    case 5: return AxisStep{0, 1};
    case 6: return AxisStep{1, -1};
    case 7: return AxisStep{1, 1};
    default: return std::nullopt;
  }
}

InjectError failed(std::string what) { return InjectError{std::move(what), 0}; }

class MutterInjector final : public InputInjector {
 public:
  explicit MutterInjector(MutterInjectorOptions options) : session_(std::move(options.session)) {
    if (session_) lock_ = options.make_lock ? options.make_lock() : media::mutter_session_lock(session_);
  }

  void set_input_target(std::optional<DisplayRect> target) override { target_ = target; }

  // A step that has no counterpart here, such as an unknown button or key, succeeds without doing
  // anything.
  Result<void, InjectError> inject_input(const InjectStep& step) override {
    if (!session_ || !session_->alive()) return err(failed("remote desktop session closed"));
    // Without a lock to ask, the session counts as locked.
    const bool locked = !lock_ || media::is_session_locked(*lock_);
    if (const auto* m = std::get_if<step::PointerMove>(&step)) {
      if (locked) return {};
      auto stream = target_stream();
      if (!stream) return err(failed("no display to move the pointer on"));
      const DisplayRect rect{stream->display.left, stream->display.top, stream->display.width, stream->display.height};
      // The session wants a position within the stream, so the display's origin is taken off
      // again. On a display at left 1920 and 1920 wide, x = 65535 lands on pixel 3839 and is sent
      // as 1919.
      const Pixel at = landing_pixel(m->x, m->y, rect);
      return check(session_->pointer_motion_absolute(stream->object_path, double(at.x - rect.left),
                                                     double(at.y - rect.top)));
    }
    if (const auto* b = std::get_if<step::PointerButton>(&step)) {
      const auto button = evdev_button(x_button(b->button));
      if (button == 0 || (locked && b->down)) return {};
      return check(session_->pointer_button(std::int32_t(button), b->down));
    }
    if (const auto* w = std::get_if<step::Wheel>(&step)) {
      // Turned even while locked, so that the clicks of that time are used up and do not come out
      // after unlocking.
      const auto clicks = wheel_.turn(w->dx, w->dy);
      if (locked) return {};
      for (const auto click : clicks) {
        if (auto s = axis_step(click)) VQ_TRY(check(session_->pointer_axis_discrete(s->axis, s->steps)));
      }
      return {};
    }
    if (const auto* k = std::get_if<step::Key>(&step)) {
      const auto code = evdev_key_code(k->usage);
      if (!code || (locked && k->down)) return {};
      return check(session_->keyboard_keycode(*code, k->down));
    }
    if (const auto* t = std::get_if<step::Text>(&step)) {
      if (locked) return {};
      for (const char32_t ch : typed_characters(t->text)) {
        const xkb_keysym_t sym = xkb_utf32_to_keysym(ch);
        if (sym == XKB_KEY_NoSymbol) continue;
        // A character the keymap has no key for is refused by the compositor; like an unmapped
        // key it types nothing, and the rest of the text still goes.
        if (!session_->keyboard_keysym(sym, true)) {
          if (!session_->alive()) return err(failed("remote desktop session closed"));
          continue;
        }
        // The release is sent only after an accepted press, and unlike a refused press its failure
        // is an error, because the key could still be down.
        VQ_TRY(check(session_->keyboard_keysym(sym, false)));
      }
      return {};
    }
    return {};
  }

 private:
  static Result<void, InjectError> check(Result<void, std::string> done) {
    if (!done) return err(failed(std::move(done).error()));
    return {};
  }

  // The stream of the target display (the one at its top-left corner), else the primary one.
  std::optional<media::MutterSession::Stream> target_stream() {
    // Matches by the corner alone; a target that fits no stream falls through to the default
    // below.
    if (target_) {
      for (auto& s : session_->streams())
        if (s.display.left == target_->left && s.display.top == target_->top) return s;
    }
    return session_->stream_for(std::nullopt);
  }

  std::shared_ptr<media::MutterSession> session_;
  std::unique_ptr<media::SessionLock> lock_;
  std::optional<DisplayRect> target_;
  WheelClicks wheel_;
};

}  // namespace

// Goes from the HID usage to an XKB key name, and from there to a code. XKB code 38 gives evdev
// code 30; a code below 8 has no evdev counterpart and would wrap around in the subtraction.
std::optional<std::uint32_t> evdev_key_code(std::uint32_t usage) {
  const auto name = xkb_key_name(usage);
  xkb_keymap* keymap = evdev_keymap();
  if (!name || !keymap) return std::nullopt;
  const xkb_keycode_t key = xkb_keymap_key_by_name(keymap, std::string(*name).c_str());
  if (key == XKB_KEYCODE_INVALID || key < kXkbEvdevOffset) return std::nullopt;
  return key - kXkbEvdevOffset;
}

// Takes X numbering, where 2 is the middle button and 3 the right one, so protocol numbers have to
// pass through x_button first. Wheel buttons 4 to 7 give 0, as they are sent as axis steps.
std::uint32_t evdev_button(std::uint8_t x_button) {
  switch (x_button) {
    case 1: return BTN_LEFT;
    case 2: return BTN_MIDDLE;
    case 3: return BTN_RIGHT;
    case 8: return BTN_SIDE;
    case 9: return BTN_EXTRA;
    default: return 0;
  }
}

std::unique_ptr<InputInjector> make_mutter_input_injector(MutterInjectorOptions options) {
  return std::make_unique<MutterInjector>(std::move(options));
}

}  // namespace vq::input
