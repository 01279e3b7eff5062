// The serving value: while the machine-wide service is online for an organization, the
// file /run/velmarquin/serving says which server and which organization. Three lines:
// "vq-serving 1", the server tag (16 lower-case hex digits), the organization id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "vq-core/result.hpp"

namespace vq::os {

inline constexpr std::string_view kServingPath = "/run/velmarquin/serving";
inline constexpr std::string_view kServingTag = "vq-serving 1";

// "vq-serving 1\n<tag>\n<organization id>".
std::string serving_text(std::string_view api_url, std::string_view organization_id);

// Writes the file atomically: its folder made with mode 0755 when missing, the file 0644.
Result<void, std::error_code> write_serving_value(const std::filesystem::path& file, std::string_view text);

// Deletes the file; a missing file is success.
Result<void, std::error_code> clear_serving_value(const std::filesystem::path& file);

// The file's text, only when it is a regular file (not a link) owned by the owner (root for the
// real file), at most 255 bytes; otherwise nothing.
std::optional<std::string> read_serving_value(const std::filesystem::path& file = kServingPath,
                                              uid_t owner = 0);

// True when the text is a well-formed value for this API base URL and, when an organization
// id is given, for that organization (ASCII letters compared without regard to case).
bool parse_serving_value(const std::optional<std::string>& text, std::string_view api_url,
                         const std::optional<std::string>& organization_id);

}  // namespace vq::os
