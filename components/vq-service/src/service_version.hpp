// The version of this copy of vq-service: the one packaging wrote into the program file, or the
// built-in one.
#pragma once

#include <string>
#include <string_view>

namespace vq::service {

// "major.minor.patch".
std::string_view service_version();
// What the device tells the server and what the decision log's start line names:
// "unattended-" and the version.
std::string service_client_version();

}  // namespace vq::service
