// State files: every one is written whole to a temporary file beside it and
// moved over the target, so a reader sees either the old or the new content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "vq-core/result.hpp"

namespace vq::core {

// The temporary file of an atomic write: the target's name with its extension
// replaced by "new" ("reach.json" -> "reach.new"), or with ".new" added when
// the name has no extension ("device" -> "device.new", ".profile" -> ".profile.new").
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes the bytes to the temporary file, flushes it to disk, closes it and
// renames it over the target. The target is touched only by the rename, so on
// any failure it keeps its old content. New files are readable by the owner only.
// A temporary file found in the way is removed, never reused; writers of one
// folder, in this process or another, take turns.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes);
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view text);

// Writes the marker "leaving" (content "uninstall") into the folder.
Result<void, std::error_code> write_leaving_marker(const std::filesystem::path& folder);

inline constexpr std::string_view kLeavingMarkerName = "leaving";
inline constexpr std::string_view kLeavingMarkerContent = "uninstall";

// The largest state file that is read; ours hold a few hundred bytes.
inline constexpr std::size_t kStateFileMaxBytes = std::size_t{1} << 20;

// Why read_state_file refuses a file that it could open.
enum class StateFileErrc {
  not_regular_file = 1,  // a directory, FIFO, socket or device
  too_large,             // more than kStateFileMaxBytes
};
std::error_code make_error_code(StateFileErrc e);

// Reads a whole state file without waiting on it and without following a
// symbolic link at its name (that fails with too_many_symbolic_link_levels).
Result<std::string, std::error_code> read_state_file(const std::filesystem::path& path);

}  // namespace vq::core

template <>
struct std::is_error_code_enum<vq::core::StateFileErrc> : std::true_type {};
