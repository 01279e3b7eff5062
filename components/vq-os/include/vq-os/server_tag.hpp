// The server tag: a short name for the server an API base URL points at, so that
// per-server objects (the app's single instance, the reach agent's objects) of apps
// talking to different servers stay apart.
#pragma once

#include <string>
#include <string_view>

namespace vq::os {

// Removes every trailing "/", hashes the rest (SHA-256 of its UTF-8 bytes) and writes
// the first 8 bytes of the digest as 16 lower-case hex digits.
std::string reach_object_suffix(std::string_view api_url);

}  // namespace vq::os
