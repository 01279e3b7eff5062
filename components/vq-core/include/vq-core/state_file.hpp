// State files: every one is written whole to a temporary file beside it and
// moved over the target, so a reader sees either the old or the new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "vq-core/result.hpp"

namespace vq::core {

// The temporary file of an atomic write: the target's name with its extension
// replaced by "new" ("reach.json" -> "reach.new"), or with ".new" added when
// the name has no extension ("device" -> "device.new", ".profile" -> ".profile.new").
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes the bytes to the temporary file, flushes it to disk, closes it and
// renames it over the target. The target is touched only by the rename, so on
// any failure it keeps its old content. New files are readable by the owner only.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes);
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view text);

// Writes the marker "leaving" (content "uninstall") into the folder.
Result<void, std::error_code> write_leaving_marker(const std::filesystem::path& folder);

inline constexpr std::string_view kLeavingMarkerName = "leaving";
inline constexpr std::string_view kLeavingMarkerContent = "uninstall";

}  // namespace vq::core
