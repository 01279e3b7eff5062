// vq-helper: the session helper the service starts in the person's desktop session for one
// unattended session. Its one argument names the link; the link is descriptor 3, a connected
// Unix stream socket whose other end must belong to root (the service).
#include <csignal>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "vq-engine/desktop_engine.hpp"
#include "vq-helper/console_presence.hpp"
#include "vq-helper/gnome_desktop.hpp"
#include "vq-helper/helper_args.hpp"
#include "vq-helper/helper_session.hpp"
#include "vq-helper/local_input.hpp"
#include "vq-helper/windowed_ui.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-encode/encoders.hpp"

namespace {

// Asked to stop (the service ends the session, or the console moved on): the link is shut for
// reading, so the session's frame loop sees its end and runs the whole stop sequence (the
// windows close, the injector releases what the technician held and undoes its key mappings).
// Whether `uid` is the service's own system user.
bool is_service_user(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  return ::getpwnam_r("velmarquin", &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && pw.pw_uid == uid &&
         uid != 0;
}

// shutdown() is async-signal-safe.
void stop_requested(int) { (void)::shutdown(vq::helper::kLinkFd, SHUT_RD); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vq::helper;
  if (!link_name_from_arguments(argc, argv)) return 1;
  const int fd = kLinkFd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 1;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const auto peer = vq::os::peer_credentials(fd);
  // The service: root (its privileged part makes the link), the service's own system user, or
  // nobody (65534), as which a foreground service without that user runs.
  constexpr uid_t kServiceActingUid = 65534;
  if (!peer || (peer->uid != 0 && peer->uid != kServiceActingUid && !is_service_user(peer->uid))) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = stop_requested;
  ::sigemptyset(&stop.sa_mask);
  (void)::sigaction(SIGTERM, &stop, nullptr);
  (void)vq::media::keep_memory_in_small_pages();
  HelperSessionOptions options;
  // The windows on the person's display; without a display the session runs without them.
  const bool wayland = vq::engine::classify_desktop(vq::engine::read_desktop_facts()).kind != vq::engine::DesktopKind::x11;
  options.make_ui = [wayland](const std::shared_ptr<HelperHost>& host) -> std::shared_ptr<HelperUiSink> {
    WindowedUi::Options o;
    if (wayland) {
      o = wayland_ui_options();
    } else {
      o.lock = x11_console_lock({}, helper_logind_session());
      o.input = x11_local_input({});
    }
    return start_helper_ui(host, std::move(o));
  };
  return run_helper_session(fd, std::move(options));
}
