// What every desktop's engine start shares once its devices are made: the encoders, the
// transport's threads with the clipboard, and "vq-files".
#pragma once

#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "vq-engine/media_thread.hpp"
#include "vq-engine/x11_engine.hpp"

namespace vq::engine {

// The media thread's word on its capture as the host hears it: a failure as `problem` on
// `desktop` with the system's message; none when the picture is back. Empty without `tell`.
std::function<void(const std::optional<std::string>&)> capture_failure_teller(
    std::function<void(const std::optional<ShareFailure>&)> tell, ShareProblem problem, std::string desktop);

// `backend` is kept by the running engine for as long as it runs (none: nothing to keep).
std::optional<X11Engine> start_engine_with(MediaDevices devices, std::optional<transport::ClipboardFactory> clipboard,
                                           std::shared_ptr<void> backend, std::shared_ptr<SessionHost> host,
                                           TransportSlot& slot, std::unique_ptr<core::ReceiveFolder> receive_folder,
                                           X11EngineOptions options);

}  // namespace vq::engine
