/*
 * Finds out which desktop is running and starts the capture engine that fits it, or returns the
 * reason why none can start. read_desktop_facts collects what the environment, logind and the
 * Wayland socket say, and classify_desktop turns these facts into a kind and a name without asking
 * the system again. start_desktop_engine and list_desktop_displays each read the facts afresh and
 * branch on the kind.
 */
#include "vq-engine/desktop_engine.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "vq-capture/logind_lock.hpp"
#include "vq-capture/mutter_session.hpp"
#include "vq-capture/x11_capture.hpp"
#include "mutter_engine.hpp"

namespace vq::engine {

namespace {

// An unset variable and an empty one look the same to callers, so one empty() test covers both.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // beyond ASCII can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The program at the other end of the Wayland socket, from its process name.
std::string wayland_compositor(const std::string& display) {
  if (display.empty()) return {};
  std::string path = display;
  // A bare name is looked up in the runtime directory: wayland-0 with /run/user/1000 becomes
  // /run/user/1000/wayland-0. An absolute path is used as it stands.
  if (path.front() != '/') {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return {};
    path = runtime + "/" + display;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit together with its closing zero, so a length equal to the array is already
  // too long; cutting it would name another socket.
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string name;
  ucred peer{};
  socklen_t len = sizeof peer;
  // The connection serves only to ask the kernel for the peer's process id. If any step fails,
  // name stays empty and the compositor counts as unknown.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0) {
    // Linux cuts this name to 15 characters, which is enough for gnome-shell, while longer names
    // arrive shortened.
    std::ifstream comm("/proc/" + std::to_string(peer.pid) + "/comm");
    std::getline(comm, name);
  }
  ::close(fd);
  return name;
}

// The X display's name as the system would say it cannot be opened.
std::string x11_unreachable(const std::string& display_name) {
  // An empty name means the one in DISPLAY, as it does for the X library, so the message names the
  // display that was really tried.
  const std::string name = !display_name.empty() ? display_name : env("DISPLAY");
  if (name.empty()) return "no X display is set (DISPLAY is empty)";
  return "cannot open display \"" + name + "\"";
}

}  // namespace

DesktopFacts read_desktop_facts() {
  DesktopFacts facts;
  facts.session_type = env("XDG_SESSION_TYPE");
  if (auto session = media::own_logind_session()) {
    char* type = nullptr;
    if (sd_session_get_type(session->c_str(), &type) >= 0 && type) facts.logind_type = type;
    // The string is allocated by the login library and belongs to the caller. When the call fails
    // the pointer is still null, which free accepts.
    std::free(type);
  }
  facts.current_desktop = env("XDG_CURRENT_DESKTOP");
  facts.wayland_display = env("WAYLAND_DISPLAY");
  if (!facts.wayland_display.empty()) facts.compositor = wayland_compositor(facts.wayland_display);
  return facts;
}

Desktop classify_desktop(const DesktopFacts& facts) {
  // The session's own variable wins, then logind's answer; only if both are empty does a set
  // WAYLAND_DISPLAY decide for Wayland.
  std::string type = lower(facts.session_type);
  if (type.empty()) type = lower(facts.logind_type);
  if (type.empty()) type = facts.wayland_display.empty() ? "x11" : "wayland";
  // Any other type, tty included, is handled as X11, so a missing display shows up later as
  // no_display.
  if (type != "wayland") return Desktop{DesktopKind::x11, {}};
  std::string first_desktop;
  // The variable is a list split by colons. For ubuntu:GNOME the first round takes ubuntu and
  // moves to position 7, and the second finds GNOME. The last piece sets at beyond the size, which
  // ends the loop.
  for (size_t at = 0; at <= facts.current_desktop.size();) {
    const size_t end = std::min(facts.current_desktop.find(':', at), facts.current_desktop.size());
    const std::string one = facts.current_desktop.substr(at, end - at);
    if (lower(one) == "gnome") return Desktop{DesktopKind::gnome_wayland, "GNOME"};
    if (first_desktop.empty()) first_desktop = one;
    at = end + 1;
  }
  const std::string compositor = lower(facts.compositor);
  // The process behind the socket still identifies GNOME when the desktop list does not mention
  // it.
  if (compositor == "gnome-shell" || compositor == "mutter") return Desktop{DesktopKind::gnome_wayland, "GNOME"};
  std::string name = !first_desktop.empty() ? first_desktop : facts.compositor;
  if (name.empty()) name = "this Wayland desktop";
  return Desktop{DesktopKind::other_wayland, name};
}

std::string unsupported_desktop_text(const Desktop& desktop) {
  return desktop.name + ": " + std::string(kUnsupportedDesktop);
}

Result<X11Engine, ShareFailure> start_desktop_engine(std::shared_ptr<SessionHost> host, TransportSlot& slot,
                                                     std::unique_ptr<core::ReceiveFolder> receive_folder,
                                                     X11EngineOptions options) {
  const Desktop desktop = classify_desktop(read_desktop_facts());
  std::optional<X11Engine> engine;
  switch (desktop.kind) {
    case DesktopKind::other_wayland: return err(ShareFailure{ShareProblem::unsupported_desktop, desktop.name, {}});
    case DesktopKind::x11: {
      // An X display that cannot be reached shares nothing: said now, not by a capture that
      // fails later in the media thread.
      auto displays = media::x11_list_displays(options.display_name);
      if (!displays) return err(ShareFailure{ShareProblem::no_display, {}, x11_unreachable(options.display_name)});
      // The X server answered here but has no display to share, unlike the case above where it
      // could not be reached.
      if (displays.value().empty())
        return err(ShareFailure{ShareProblem::no_display, {}, media::CaptureError::no_display().text()});
      engine = start_x11_engine(std::move(host), slot, std::move(receive_folder), std::move(options));
      break;
    }
    case DesktopKind::gnome_wayland: {
      // Opened before the engine so that a refusal comes back as capture_refused with its own
      // error text, not as a plain not_started.
      auto session = media::MutterSession::open();
      if (!session) return err(ShareFailure{ShareProblem::capture_refused, desktop.name, session.error()});
      engine = start_mutter_engine(std::move(session).value(), std::move(host), slot, std::move(receive_folder),
                                   std::move(options));
      break;
    }
  }
  // Either start function can come back empty; that has no detail to pass on, so only the
  // desktop's name goes with it.
  if (!engine) return err(ShareFailure{ShareProblem::not_started, desktop.name, {}});
  return std::move(*engine);
}

std::vector<media::DisplayInfo> list_desktop_displays(const std::string& display_name) {
  const Desktop desktop = classify_desktop(read_desktop_facts());
  if (desktop.kind == DesktopKind::other_wayland) return {};
  if (desktop.kind == DesktopKind::gnome_wayland) return media::mutter_list_displays();
  auto listed = media::x11_list_displays(display_name);
  // A failed listing and an unsupported desktop both give an empty list, so callers cannot tell
  // them from a desktop without displays.
  return listed ? std::move(listed).value() : std::vector<media::DisplayInfo>{};
}

}  // namespace vq::engine
