// Folders only the service's own user may touch: the service's data folder, and the
// folders the installed program lies in.
#pragma once

#include <filesystem>
#include <system_error>

#include <sys/types.h>

#include "vq-core/result.hpp"

namespace vq::os {

// True when the path (not followed) is a directory owned by the owner, of mode exactly 0700,
// with no access or default ACL.
bool private_folder_intact(const std::filesystem::path& folder, uid_t owner);

// Keeps an intact folder; anything else at the path (a file, a link, a folder of another
// owner, mode or with an ACL) is removed with its content, links not followed, and an empty
// folder of mode 0700 is made in its place. Only the last element is made; the parent must exist.
Result<void, std::error_code> secure_private_folder(const std::filesystem::path& folder, uid_t owner);

// True when the file and every folder above it (resolved) belong to root and no one else can
// write to them (group and others without write; no ACL granting more), so that nobody but
// root can replace the program.
bool installed_where_only_root_writes(const std::filesystem::path& file);

}  // namespace vq::os
