// The one reader of state files inside vq-core, with a look at the opened
// file's status for readers that ask more of it (the secret store's key file).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "vq-core/result.hpp"

namespace vq::core::detail {

// Sees the status of the opened file before anything else is checked or read;
// an error refuses the file with that error.
using StateFileCheck = std::error_code (*)(const struct stat& st);

Result<std::string, std::error_code> read_state_file(const std::filesystem::path& path,
                                                     StateFileCheck check);

}  // namespace vq::core::detail
