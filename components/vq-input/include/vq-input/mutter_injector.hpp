// Input injection into a GNOME (Mutter) Wayland desktop through its remote-desktop session:
// absolute pointer positions on the stream of the target display, buttons and wheel notches as
// evdev buttons and discrete axis steps, keys by evdev key code, text by key symbol. While the
// session is locked only releases are injected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vq-capture/mutter_session.hpp"
#include "vq-capture/session_lock.hpp"
#include "vq-input/input_injector.hpp"

namespace vq::input {

// The evdev key code (linux/input-event-codes.h) of a keyboard usage: the key that the usage's
// XKB name stands for in the evdev key codes; none for usages we do not type.
std::optional<std::uint32_t> evdev_key_code(std::uint32_t usage);

// The evdev button (BTN_LEFT ...) of an X button number (1 left, 2 middle, 3 right, 8 back,
// 9 forward); 0 for any other.
std::uint32_t evdev_button(std::uint8_t x_button);

struct MutterInjectorOptions {
  std::shared_ptr<media::MutterSession> session;
  // The session-lock test; none: media::mutter_session_lock.
  std::function<std::unique_ptr<media::SessionLock>()> make_lock;
};

// Never fails: without a live session every injection answers an error.
std::unique_ptr<InputInjector> make_mutter_input_injector(MutterInjectorOptions options);

}  // namespace vq::input
