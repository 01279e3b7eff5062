/*
 * Decides which key presses the program takes from the desktop and hands on as records of code and
 * direction. A key press is taken while capture is on for its window and native_key_code names it;
 * its keycode then stays in the held table until its release. Two states run side by side: capture
 * is what the page asked for, the grab is what the callback granted, and the grab can outlast
 * capture while a key is down. Nothing has an effect before start(), and mutex_ guards all of this
 * state.
 */
#include "vq-app/shell/keyboard_capture.hpp"

#include "vq-app/shell/invoke_arguments.hpp"
#include "vq-app/shell/window_labels.hpp"

namespace vq::app::shell {

namespace {

// X11 keysym values, which name the symbol on a key; the held table goes by keycode, the physical
// key.
constexpr std::uint32_t kSuperL = 0xffeb;
constexpr std::uint32_t kSuperR = 0xffec;
constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kLeftTab = 0xfe20;  // Tab with Shift
constexpr std::uint32_t kSpace = 0x20;
constexpr std::uint32_t kF4 = 0xffc3;
constexpr std::uint32_t kEscape = 0xff1b;

}  // namespace

// None leaves the key to its usual path. The Super keys count alone, the others only with a
// modifier: Alt+Tab gives "Tab", with or without Shift, Ctrl+Tab gives none, and Ctrl+Escape gives
// "Escape".
std::optional<std::string_view> native_key_code(std::uint32_t keysym, bool alt, bool ctrl) {
  switch (keysym) {
    case kSuperL: return "MetaLeft";
    case kSuperR: return "MetaRight";
    case kTab:
    case kLeftTab: return alt ? std::optional<std::string_view>("Tab") : std::nullopt;
    case kSpace: return alt ? std::optional<std::string_view>("Space") : std::nullopt;
    case kF4: return alt ? std::optional<std::string_view>("F4") : std::nullopt;
    case kEscape: return alt || ctrl ? std::optional<std::string_view>("Escape") : std::nullopt;
    default: return std::nullopt;
  }
}

nlohmann::json native_key_event(const NativeKeyRecord& record) {
  return {{"code", record.code}, {"down", record.down}};
}

KeyboardCapture::KeyboardCapture(std::function<bool(std::string_view, bool)> grab,
                                 std::function<void(const NativeKeyRecord&)> forward)
    : grab_(std::move(grab)), forward_(std::move(forward)) {}

void KeyboardCapture::start() {
  std::lock_guard lock(mutex_);
  ready_ = true;
}

void KeyboardCapture::stop_grab_locked() {
  if (grabbed_label_.empty()) return;
  (void)grab_(grabbed_label_, false);
  grabbed_label_.clear();
}

// Returns whether a grab is in force for a capture that is on, so a refused grab gives false
// although capture_ stays set.
bool KeyboardCapture::set(bool on, std::uint64_t handle, const std::string& label) {
  std::lock_guard lock(mutex_);
  if (!ready_) return false;
  if (on) {
    handle_ = handle;
    capture_ = true;
    label_ = label;
    // A held captured key keeps the grab it was pressed under, so that its release is caught.
    if (!held_.empty() && !grabbed_label_.empty()) return true;
    stop_grab_locked();
    if (grab_(label, true)) grabbed_label_ = label;
    return !grabbed_label_.empty();
  }
  // Only the handle that last turned capture on can turn it off. After on from 7, an off from 5
  // changes nothing and gets the present state back.
  if (handle != handle_ || !capture_) return !grabbed_label_.empty() && capture_;
  capture_ = false;
  // With a key still down the grab stays; on_key ends it at the last release.
  if (held_.empty()) stop_grab_locked();
  return false;
}

bool KeyboardCapture::on_key(std::string_view label, std::uint32_t keysym, std::uint32_t keycode, bool down, bool alt,
                             bool ctrl, bool repeat) {
  std::optional<NativeKeyRecord> record;
  {
    std::lock_guard lock(mutex_);
    if (!ready_) return false;
    const bool active = capture_ && label == label_;
    const auto held = held_.find(keycode);
    if (!down) {
      // A release whose press was not taken is not ours: the window has to see both halves or
      // neither.
      if (held == held_.end()) return false;
      record = NativeKeyRecord{label_, held->second, false};
      held_.erase(held);
      if (!capture_ && held_.empty()) stop_grab_locked();
    } else if (held != held_.end()) {
      if (!active) {
        held_.erase(held);
        return false;
      }
      // Auto-repeat keeps the code stored at the press, so Tab held after Alt is let go still goes
      // out as Tab.
      record = NativeKeyRecord{label_, held->second, true};
    } else {
      (void)repeat;
      const auto code = active ? native_key_code(keysym, alt, ctrl) : std::nullopt;
      if (!code) return false;
      held_.emplace(keycode, std::string(*code));
      record = NativeKeyRecord{label_, std::string(*code), true};
    }
  }
  // Called after mutex_ is released, so the receiver may call back into this object.
  forward_(*record);
  return true;
}

void KeyboardCapture::on_focus(std::string_view label, bool focused) {
  std::lock_guard lock(mutex_);
  if (!ready_ || !capture_ || label != label_) return;
  if (focused) {
    if (grabbed_label_.empty() && grab_(label_, true)) grabbed_label_ = label_;
  } else if (held_.empty()) {
    // capture_ stays set, so the next focus takes the grab again.
    stop_grab_locked();
  }
}

void KeyboardCapture::release(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!ready_) return;
  if (capture_ && label == label_) capture_ = false;
  if (grabbed_label_ == label) {
    // The window goes or starts a new page: whatever it held is let go with it.
    held_.clear();
    stop_grab_locked();
  }
}

bool KeyboardCapture::capturing() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

bool KeyboardCapture::grabbed() const {
  std::lock_guard lock(mutex_);
  return !grabbed_label_.empty();
}

// The body keeps a reference to capture, which must outlive the dispatcher's use of it.
void install_keyboard_capture(CommandDispatcher& dispatcher, KeyboardCapture& capture,
                              std::function<std::optional<std::uint64_t>(std::string_view label)> handle_of) {
  (void)dispatcher.set_body("keyboard_capture", [&capture, handle_of](Invoke invoke) {
    const auto args = arguments_of(invoke);
    const auto on = args ? argument_of<bool>(*args, "on", invoke) : std::nullopt;
    if (!on) return;
    const auto handle = is_console_window(invoke.window_label) && handle_of ? handle_of(invoke.window_label)
                                                                            : std::nullopt;
    if (!handle) {
      invoke.resolver.reject(nullptr);
      return;
    }
    invoke.resolver.resolve(capture.set(*on, *handle, invoke.window_label));
  });
}

}  // namespace vq::app::shell
