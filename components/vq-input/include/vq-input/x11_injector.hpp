// Input injection into an X server through the XTEST extension, on a connection of its own:
// pointer positions onto the display table of the X screen, the pointer mapping honoured, keys
// by the key codes of the current XKB keymap, text by the keymap's key symbols (a spare key code
// is mapped to a symbol the keymap lacks). While the session is locked, or the display's screen
// saver is on, only the releases of keys and buttons our presses hold down are injected, at once
// (a key left down would repeat into the person's windows after the unlock), and an active screen
// saver is turned on again behind them. Presses that would land on one of our own windows are
// refused.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vq-capture/session_lock.hpp"
#include "vq-input/injection_marks.hpp"
#include "vq-input/input_injector.hpp"
#include "vq-input/own_windows.hpp"

namespace vq::input {

struct X11InjectorOptions {
  std::string display_name;  // empty: $DISPLAY
  // Our windows; none: process_own_windows().
  std::shared_ptr<OwnWindows> own_windows;
  // Where key presses are marked as injected while a kill hotkey watches; none:
  // process_injection_marks().
  std::shared_ptr<InjectionMarks> injection_marks;
  // The session-lock test; none: media::x11_session_lock of the display. The screen saver is
  // asked besides, on the injector's own connection, in the same server grab as the input.
  std::function<std::unique_ptr<media::SessionLock>()> make_lock;
};

// Never fails: without a reachable X server with XTEST every injection answers an error.
std::unique_ptr<InputInjector> make_x11_input_injector(X11InjectorOptions options);

}  // namespace vq::input
