// The unattended session's own signalling connections: authenticated into the session with the
// device key (client kind DEVICE, the service's client version), on an I/O thread of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vq-agent/session_loop.hpp"
#include "vq-core/device_file.hpp"

namespace vq::agent {

std::unique_ptr<SessionConnector> make_device_session_connector(std::string signal_url, core::DeviceIdentity device,
                                                                std::string session_id,
                                                                std::chrono::seconds limit = std::chrono::seconds(20),
                                                                std::string client_version = {});

}  // namespace vq::agent
