// The engine on a GNOME Wayland desktop: every device over the one remote-desktop session.
#pragma once

#include <memory>
#include <optional>

#include "vq-capture/mutter_session.hpp"
#include "vq-engine/x11_engine.hpp"

namespace vq::engine {

std::optional<X11Engine> start_mutter_engine(std::shared_ptr<media::MutterSession> session,
                                             std::shared_ptr<SessionHost> host, TransportSlot& slot,
                                             std::unique_ptr<core::ReceiveFolder> receive_folder,
                                             X11EngineOptions options);

}  // namespace vq::engine
