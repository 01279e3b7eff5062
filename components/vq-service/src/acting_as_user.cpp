#include "acting_as_user.hpp"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vq::service {

namespace {

// The raw calls: glibc's setgroups changes every thread of the process, the system call only
// the caller's.
int thread_set_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}
std::vector<gid_t> thread_groups() {
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && ::syscall(SYS_getgroups, n, groups.data()) != n) groups.clear();
  return groups;
}
// setfsuid and setfsgid answer the id in force; an impossible id changes nothing.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

ActingAsUser::ActingAsUser(const HelperUser& user) {
  saved_uid_ = current_fsuid();
  saved_gid_ = current_fsgid();
  // Already this user (a service run by the user itself, as in tests): nothing to switch.
  if (user.uid == saved_uid_ && user.gid == saved_gid_ && user.uid == ::geteuid()) return;
  saved_groups_ = thread_groups();
  if (int e = thread_set_groups(user.groups)) {
    error_ = e;
    return;
  }
  groups_switched_ = true;
  switched_ = true;
  ::setfsgid(user.gid);
  ::setfsuid(user.uid);
  if (current_fsgid() != user.gid || current_fsuid() != user.uid) {
    error_ = EPERM;
    restore();
  }
}

ActingAsUser::~ActingAsUser() { restore(); }

void ActingAsUser::restore() {
  if (!switched_) return;
  switched_ = false;
  ::setfsuid(saved_uid_);
  ::setfsgid(saved_gid_);
  const bool groups_back = !groups_switched_ || thread_set_groups(saved_groups_) == 0;
  if (current_fsuid() != saved_uid_ || current_fsgid() != saved_gid_ || !groups_back) std::abort();
}

}  // namespace vq::service
