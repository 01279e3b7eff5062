// Names of the app's single-instance objects. With a valid configuration each name
// carries "-" and the server tag of the API base URL, so that apps talking to
// different servers do not see each other; without one the names have no suffix.
//
// The names are the same on every platform; on Linux they are file names in the
// user's runtime folder (see single_instance.hpp), which stands for the
// session-local namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::os {

// "Velmarquin-app[-<tag>]": the lock that decides which start owns the instance.
std::string make_instance_lock_name(std::optional<std::string_view> api_url);
// "Velmarquin-app-show[-<tag>]": where a later start asks the owner to show itself.
std::string make_instance_show_name(std::optional<std::string_view> api_url);
// "Velmarquin-app-shown[-<tag>]": the owner's answer once its window is in front.
std::string make_instance_shown_name(std::optional<std::string_view> api_url);
// "Velmarquin-app-pid[-<tag>]": the owner's process id.
std::string make_instance_pid_name(std::optional<std::string_view> api_url);

}  // namespace vq::os
