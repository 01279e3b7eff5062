// The helper's command line: exactly one argument, the link's 50-character name. The link itself
// is a connected Unix stream socket the service hands over as descriptor 3.
#pragma once

#include <optional>
#include <string>

#include "vq-os/helper_link_name.hpp"

namespace vq::helper {

using os::link_name_valid;
using os::make_link_name;
inline constexpr int kLinkFd = 3;

// The link name when argv holds the program and exactly one valid argument.
std::optional<std::string> link_name_from_arguments(int argc, const char* const* argv);

}  // namespace vq::helper
