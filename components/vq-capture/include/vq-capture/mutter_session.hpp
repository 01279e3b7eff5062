// A remote-desktop session of a GNOME (Mutter) Wayland desktop, on the person's session bus:
// org.gnome.Mutter.RemoteDesktop for input and the clipboard, org.gnome.Mutter.ScreenCast for a
// PipeWire stream of every monitor (with the pointer as metadata), org.gnome.Mutter.DisplayConfig
// for the monitors and their layout. Mutter ends the sessions when the bus connection that made
// them closes, so the one object owns that connection and every device of an engine shares it.
// Thread-safe: the capture, input, clipboard and preview threads call it at once; a thread of
// its own takes in the signals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-capture/display.hpp"
#include "vq-capture/session_lock.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

// DisplayConfig's answer, as far as the layout needs it.
struct MutterMonitor {
  std::string connector;
  uint32_t width = 0;  // of its current mode; 0 when none is current
  uint32_t height = 0;
};
struct MutterLogicalMonitor {
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1.0;
  uint32_t transform = 0;  // 1, 3, 5, 7: turned by a quarter
  bool primary = false;
  std::vector<std::string> connectors;
};
// layout-mode 1 places logical monitors in physical pixels, 2 in logical ones (pixels / scale).
inline constexpr uint32_t kMutterLayoutPhysical = 1;
inline constexpr uint32_t kMutterLayoutLogical = 2;

struct MutterDisplay {
  DisplayInfo info;
  std::string connector;  // what ScreenCast records
};
// The displays, sorted by id: one per logical monitor shown on a monitor with a current mode.
// A display's id is 1 + the position of its first connector among DisplayConfig's monitors, so
// it stays while that monitor is attached.
std::vector<MutterDisplay> mutter_layout(const std::vector<MutterMonitor>& monitors,
                                         const std::vector<MutterLogicalMonitor>& logical,
                                         uint32_t layout_mode);

// The displays of the desktop on the session bus, without a remote-desktop session; empty when
// they cannot be read.
std::vector<DisplayInfo> mutter_list_displays();

// What the clipboard hears of the session.
struct MutterClipboardEvents {
  // Someone took the clipboard; `ours`: this session did (SetSelection).
  std::function<void(const std::vector<std::string>& mime_types, bool ours)> owner_changed;
  // A program pastes what we offered: answer with selection_write(serial) and
  // selection_write_done.
  std::function<void(const std::string& mime_type, uint32_t serial)> transfer;
};

class MutterSession {
 public:
  struct Stream {
    DisplayInfo display;
    std::string connector;
    std::string object_path;  // the ScreenCast stream, which absolute pointer motion names
    uint32_t node_id = 0;     // its PipeWire node
  };

  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS), creates the remote-desktop session
  // and its screen cast, records every monitor and starts. The error as text.
  static Result<std::shared_ptr<MutterSession>, std::string> open();
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // False once Mutter closed the session or the bus went away.
  bool alive() const;
  // The displays now (DisplayConfig asked again), sorted by id; empty when they cannot be read.
  std::vector<DisplayInfo> displays();
  // The recorded stream of a display (none: the primary one, else the one at 0, 0).
  std::optional<Stream> stream_for(std::optional<uint32_t> display_id) const;
  std::vector<Stream> streams() const;

  // Input, as the RemoteDesktop session takes it. Errors name the call.
  Result<void, std::string> pointer_motion_absolute(const std::string& stream_path, double x, double y);
  Result<void, std::string> pointer_motion_relative(double dx, double dy);
  Result<void, std::string> pointer_button(int32_t evdev_button, bool down);
  // axis 0: vertical, 1: horizontal; steps > 0 down or right.
  Result<void, std::string> pointer_axis_discrete(uint32_t axis, int32_t steps);
  Result<void, std::string> keyboard_keycode(uint32_t evdev_code, bool down);
  Result<void, std::string> keyboard_keysym(uint32_t keysym, bool down);

  // The clipboard. One listener at a time; enabling again replaces it.
  Result<void, std::string> enable_clipboard(MutterClipboardEvents events);
  void disable_clipboard();
  Result<void, std::string> set_selection(const std::vector<std::string>& mime_types);
  // Descriptors the caller owns: the content of `mime_type`, read to its end; and where the
  // content of transfer `serial` goes.
  Result<int, std::string> selection_read(const std::string& mime_type);
  Result<int, std::string> selection_write(uint32_t serial);
  void selection_write_done(uint32_t serial, bool success);

  // org.gnome.ScreenSaver's GetActive: Locked or Unlocked; Unknown when it does not answer.
  // A desktop without the service (a bare compositor) reads as Unlocked.
  LockState screensaver_state();

 private:
  struct Impl;
  explicit MutterSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The session lock of a Mutter desktop: its screen saver, or logind's lock hint of this
// process's session; either one locked is locked.
std::unique_ptr<SessionLock> mutter_session_lock(std::shared_ptr<MutterSession> session);

}  // namespace vq::media
