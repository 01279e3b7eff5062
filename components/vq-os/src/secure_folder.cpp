/*
 * Checks and creates folders that one user alone may enter, and checks that a file lies where root
 * alone can write. Both checks look at owner, mode bits and ACLs, since an ACL can grant rights
 * beyond the plain mode.
 */
#include "vq-os/secure_folder.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vq::os {
namespace {

namespace fs = std::filesystem;

bool has_acl(const fs::path& path) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // With size 0 the call returns the attribute's length without reading it; ENODATA and ENOTSUP
    // mean there is no ACL.
    const ssize_t n = lgetxattr(path.c_str(), name, nullptr, 0);
    if (n > 0) return true;
    if (n < 0 && errno != ENODATA && errno != ENOTSUP) return true;  // cannot tell: not intact
  }
  return false;
}

}  // namespace

bool private_folder_intact(const fs::path& folder, uid_t owner) {
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner) return false;
  // The mask includes the setuid, setgid and sticky bits, so 01700 is refused as well as 0750.
  if ((st.st_mode & 07777) != 0700) return false;
  return !has_acl(folder);
}

Result<void, std::error_code> secure_private_folder(const fs::path& folder, uid_t owner) {
  // A folder that passes is kept with its content; whatever else stands there is removed and made
  // anew.
  if (private_folder_intact(folder, owner)) return {};
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(ec);
  if (!ec && status.type() != fs::file_type::not_found) {
    // remove_all does not follow links: a link is removed itself, a folder with its content.
    fs::remove_all(folder, ec);
    if (ec) return err(ec);
  }
  if (mkdir(folder.c_str(), 0700) != 0) return err(std::error_code(errno, std::generic_category()));
  // The umask may have taken bits away; a folder made by us is never wider than 0700.
  if (chmod(folder.c_str(), 0700) != 0) return err(std::error_code(errno, std::generic_category()));
  // Only root can give the folder away; a group of -1 leaves the group as it is.
  if (geteuid() == 0 && owner != 0 && lchown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0)
    return err(std::error_code(errno, std::generic_category()));
  return {};
}

bool installed_where_only_root_writes(const fs::path& file) {
  std::error_code ec;
  fs::path p = fs::canonical(file, ec);
  if (ec) return false;
  for (;;) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || has_acl(p)) return false;
    // Each parent up to the root has to pass, because whoever can write to a folder can replace
    // what is in it.
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

}  // namespace vq::os
