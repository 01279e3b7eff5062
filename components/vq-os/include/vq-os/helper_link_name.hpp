// The name of a session helper's link: "velmarquin-helper-" and 32 hexadecimal digits. The
// service makes a fresh one for each helper it starts and passes it as the helper's one
// argument; the helper refuses to run with anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::os {

inline constexpr std::string_view kLinkNamePrefix = "velmarquin-helper-";
inline constexpr std::size_t kLinkNameLength = 50;

// The prefix (exact case) followed by exactly 32 digits 0-9, A-F or a-f.
bool link_name_valid(std::string_view name);
// From 16 random bytes; none when the random source fails.
std::optional<std::string> make_link_name();

}  // namespace vq::os
