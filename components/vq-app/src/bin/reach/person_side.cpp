/*
 * Runs the person's end of one session on the calling thread: it hands the helper engine one
 * factory for the windows and one for received files, then blocks until the engine returns.
 */
#include "person_side.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "session_folder.hpp"
#include "vq-helper/console_presence.hpp"
#include "vq-helper/helper_session.hpp"
#include "vq-helper/local_input.hpp"
#include "vq-helper/windowed_ui.hpp"

namespace vq::reach {

void run_person_side(int link_fd) {
  helper::HelperSessionOptions options;
  options.make_ui = [](const std::shared_ptr<helper::HelperHost>& host) -> std::shared_ptr<helper::HelperUiSink> {
    helper::WindowedUi::Options o;
    // Set before the windows are tried, because the headless fallback below is given the same lock
    // and input.
    o.lock = helper::x11_console_lock({}, helper::helper_logind_session());
    o.input = helper::x11_local_input({});
    std::string why;
    // A null result is no failure of the session: the reason is printed and it goes on without
    // windows.
    if (auto ui = helper::WindowedUi::start(host, o, &why)) return ui;
    std::fprintf(stderr, "vq-reach: the session's windows cannot be shown: %s\n", why.c_str());
    return std::make_shared<helper::HeadlessUi>(true, o.lock, o.input);
  };
  options.make_files = [](const std::shared_ptr<helper::HelperHost>& host) { return person_receive_folder(host); };
  std::string error;
  // A nonzero result is only logged, so the link is closed after either outcome.
  if (helper::run_helper_session(link_fd, std::move(options), &error) != 0)
    std::fprintf(stderr, "vq-reach: the session's person side ended: %s\n", error.c_str());
  ::close(link_fd);
}

}  // namespace vq::reach
