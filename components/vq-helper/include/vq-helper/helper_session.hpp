// One session of a vq-helper process: the engine with the helper's session host, the helper's
// threads, and the link's reader on the calling thread until the service ends the session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vq-core/receive_folder.hpp"
#include "vq-engine/share_failure.hpp"
#include "vq-engine/x11_engine.hpp"
#include "vq-helper/display_power.hpp"
#include "vq-helper/helper_ui.hpp"

namespace vq::helper {

class HelperHost;

struct HelperSessionOptions {
  std::string display_name;  // empty: $DISPLAY
  std::shared_ptr<HelperUiSink> ui;
  // Makes the UI once the session's host exists (the windows answer through it); takes the
  // place of `ui`. Called before the engine starts; its sink is ended with the session.
  std::function<std::shared_ptr<HelperUiSink>(const std::shared_ptr<HelperHost>& host)> make_ui;
  // Where received files are written; none: through the service, step by step over the link.
  // Made once the session's host exists, so that the folder can ask its gate.
  std::function<std::unique_ptr<core::ReceiveFolder>(const std::shared_ptr<HelperHost>& host)> make_files;
  bool start_engine = true;  // false only in tests of the link and the dispatch
  // Starts the engine; none: the engine of the desktop this process runs on.
  std::function<Result<engine::X11Engine, engine::ShareFailure>(std::shared_ptr<HelperHost> host,
                                                               engine::TransportSlot& slot,
                                                               std::unique_ptr<core::ReceiveFolder> files,
                                                               engine::X11EngineOptions options)>
      start_desktop;
  // Keeps the screen on for the session; none: the X display's screen saver is suspended (with
  // the engine only).
  std::shared_ptr<DisplayPower> display_power;
};

// 0 when the service ended the session (end of the stream between frames, or StopSession);
// 1 after an error: a torn, oversized or undecodable frame, or a failed read. `error` (optional)
// receives the error's text. An engine that cannot start ends nothing: the session goes on
// without it, and each technician who may see the screen is told why instead of getting an
// offer (again after RestartPeers, and after they were no viewer for a while).

int run_helper_session(int link_fd, HelperSessionOptions options, std::string* error = nullptr);

class HelperHost;
// The engine's options for a session of `host`: the session's display, and the host's record of
// injections, where the engine's input thread notes each technician input it injects.
engine::X11EngineOptions helper_engine_options(const HelperSessionOptions& options,
                                               const std::shared_ptr<HelperHost>& host);

}  // namespace vq::helper
