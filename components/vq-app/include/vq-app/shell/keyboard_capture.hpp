// Native keyboard capture for the console's session viewer. While a console window captures
// and has the focus, the key combinations the desktop would take for itself (the Super keys,
// Alt+Tab, Alt+Space, Alt+F4, Alt+Escape, Ctrl+Escape) are held back from the local desktop and
// from the page, and reach that window as "native-key" events instead; the viewer sends them
// to the remote computer. The window grabs the keyboard while it captures, so that the window
// manager's own bindings do not see them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-app/shell/dispatcher.hpp"

namespace vq::app::shell {

// The code a key is forwarded as (by X keysym), or nothing when it is not captured with
// these modifiers.
std::optional<std::string_view> native_key_code(std::uint32_t keysym, bool alt, bool ctrl);

struct NativeKeyRecord {
  std::string label;
  std::string code;
  bool down = false;
};
// {"code", "down"}
nlohmann::json native_key_event(const NativeKeyRecord& record);

// The capture state of the whole app. Main thread (commands of the capture, window events and
// key events all arrive there); the lock keeps it sound from other threads as well.
class KeyboardCapture {
 public:
  // `grab` grabs the window's keyboard (label, on) and reports success; `forward` hands a
  // record to the window it names.
  KeyboardCapture(std::function<bool(std::string_view label, bool on)> grab,
                  std::function<void(const NativeKeyRecord&)> forward);

  // Once the console has been opened; until then capture requests do nothing.
  void start();
  // keyboard_capture's work: on → whether the keyboard is grabbed for the window; off → false
  // (only the capturing window's own request turns it off).
  bool set(bool on, std::uint64_t handle, const std::string& label);
  // A key event of the window `label` (the focused one). True: swallowed and forwarded.
  bool on_key(std::string_view label, std::uint32_t keysym, std::uint32_t keycode, bool down, bool alt, bool ctrl,
              bool repeat);
  // The window lost or gained the focus: the grab goes, or comes back while it captures.
  void on_focus(std::string_view label, bool focused);
  // A page load started or the window is closing: its capture ends.
  void release(std::string_view label);

  bool capturing() const;
  bool grabbed() const;

 private:
  void stop_grab_locked();

  std::function<bool(std::string_view, bool)> grab_;
  std::function<void(const NativeKeyRecord&)> forward_;
  mutable std::mutex mutex_;
  bool ready_ = false;
  bool capture_ = false;
  std::uint64_t handle_ = 0;
  std::string label_;
  std::string grabbed_label_;  // empty: no grab
  std::map<std::uint32_t, std::string> held_;  // key code -> code forwarded at its press
};

// keyboard_capture {on}: console windows only, with a native window. `handle_of` gives the
// window's native handle.
void install_keyboard_capture(CommandDispatcher& dispatcher, KeyboardCapture& capture,
                              std::function<std::optional<std::uint64_t>(std::string_view label)> handle_of);

}  // namespace vq::app::shell
