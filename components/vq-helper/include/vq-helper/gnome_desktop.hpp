// The person's GNOME Wayland session as the helper's presence rule and prompts read it, over the
// session bus ($DBUS_SESSION_BUS_ADDRESS): Mutter's idle monitor for the person's use of
// keyboard and mouse, and GNOME's screen saver beside logind's lock hint for the lock. Mutter's
// idle time is reset by every input, the technicians' injected input too; the presence rule
// takes input right after an injection for the injection's (`own_input_only` false).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vq-helper/console_presence.hpp"
#include "vq-helper/local_input.hpp"

namespace vq::helper {

// org.gnome.Mutter.IdleMonitor's GetIdletime on /org/gnome/Mutter/IdleMonitor/Core; not known
// while the bus or the compositor does not answer (tried again at most every 2 s).
std::shared_ptr<LocalInputSource> gnome_local_input();

// org.gnome.ScreenSaver's GetActive (read again at most every second; a compositor without the
// service, such as a bare Mutter, has no screen saver to lock it and reads as unlocked), and
// logind's lock hint of `logind_session` (none: the screen saver alone): locked when either says
// locked.
std::shared_ptr<ConsoleLockSource> gnome_console_lock(std::optional<std::string> logind_session);

}  // namespace vq::helper
