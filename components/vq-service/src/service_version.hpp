// The version of this copy of vq-service: the one packaging wrote into the program file, or the
// built-in one.
#pragma once

#include <string>
#include <string_view>

namespace vq::service {

// "major.minor.patch".
std::string_view service_version();
// What the device tells the server as its client version: "unattended-" and the version.
// --version and the decision log name the version alone.
std::string service_client_version();

}  // namespace vq::service
