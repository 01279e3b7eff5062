// Which desktop the person's session runs on, and starting the engine with that desktop's
// devices: an X11 session uses the X display, a GNOME Wayland session the compositor's
// remote-desktop session; any other Wayland desktop has no engine yet and says so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-capture/display.hpp"
#include "vq-core/result.hpp"
#include "vq-engine/share_failure.hpp"
#include "vq-engine/x11_engine.hpp"

namespace vq::engine {

// What tells the desktops apart; each empty when unknown.
struct DesktopFacts {
  std::string session_type;     // $XDG_SESSION_TYPE
  std::string logind_type;      // the Type of this process's logind session
  std::string current_desktop;  // $XDG_CURRENT_DESKTOP, a list separated by ':'
  std::string wayland_display;  // $WAYLAND_DISPLAY
  std::string compositor;       // the program serving the Wayland socket
};
DesktopFacts read_desktop_facts();

enum class DesktopKind : std::uint8_t { x11, gnome_wayland, other_wayland };
struct Desktop {
  DesktopKind kind = DesktopKind::x11;
  std::string name;  // how the person knows it ("KDE", "weston"); empty on X11
  bool operator==(const Desktop&) const = default;
};
// The session type comes from XDG_SESSION_TYPE, else from logind, else from WAYLAND_DISPLAY
// being set; a Wayland session is GNOME's when XDG_CURRENT_DESKTOP names GNOME or the
// compositor is gnome-shell or mutter.
Desktop classify_desktop(const DesktopFacts& facts);

// "<name>: screen sharing on this desktop is not supported yet".
std::string unsupported_desktop_text(const Desktop& desktop);

// Starts the engine for the desktop this process runs on, or says why it did not: the desktop
// is not supported, it refused the capture, its display could not be reached, or the transport
// could not start.
Result<X11Engine, ShareFailure> start_desktop_engine(std::shared_ptr<SessionHost> host, TransportSlot& slot,
                                                    std::unique_ptr<core::ReceiveFolder> receive_folder,
                                                    X11EngineOptions options);

// The displays of this desktop (X11: of `display_name`); empty when they cannot be read.
std::vector<media::DisplayInfo> list_desktop_displays(const std::string& display_name);

}  // namespace vq::engine
