// What every desktop's engine start shares once its devices are made: the encoders, the
// transport's threads with the clipboard, and "vq-files".
#pragma once

#include <memory>
#include <optional>

#include "vq-engine/media_thread.hpp"
#include "vq-engine/x11_engine.hpp"

namespace vq::engine {

// `backend` is kept by the running engine for as long as it runs (none: nothing to keep).
std::optional<X11Engine> start_engine_with(MediaDevices devices, std::optional<transport::ClipboardFactory> clipboard,
                                           std::shared_ptr<void> backend, std::shared_ptr<SessionHost> host,
                                           TransportSlot& slot, std::unique_ptr<core::ReceiveFolder> receive_folder,
                                           X11EngineOptions options);

}  // namespace vq::engine
