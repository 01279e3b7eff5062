// The identity the service acts under. Started as root, it becomes nobody (65534) in its real
// and effective ids, keeps root's saved user id (its capabilities stay: one id of the three is
// still 0) and its file-system ids (its files stay root's), and can never take uid 0 as a real or
// effective id again: a filter in the kernel refuses every call that would set a user or group id
// to 0.
//
// Why: a Unix socket's peer is known by the effective user id of the process that connected it,
// and systemd, logind and polkit grant any call from uid 0 on the system bus. Root code in the
// service that reached the bus (and a process that can take any user's identity always can, if
// only through another user's /proc/PID/root) could have systemd run anything as root outside
// the sandbox. Under this identity every connection the service or anything it starts makes
// is nobody's, or the person's where it takes the person's identity on purpose.
//
// The real id goes as well: a program started with no new privileges by a process whose real id
// differs from its effective one gets the real one as its effective id (the kernel treats the
// start as a set-user-id one and takes it back), so a real id of 0 would be uid 0 again in any
// program the service started. The price: other processes running as nobody may signal it.
#pragma once

#include <sys/types.h>

namespace vq::service {

// nobody and nogroup on Debian (the helper knows the service's link by this id as well).
inline constexpr uid_t kActingUid = 65534;
inline constexpr gid_t kActingGid = 65534;

// Where taking the identity stopped: the step, and the error number.
struct IdentityResult {
  const char* step = nullptr;  // none: done
  int error = 0;
  explicit operator bool() const { return step == nullptr; }
};

// Takes the identity above when the process runs as root (effective uid 0); otherwise does
// nothing. Capabilities stay in effect on the calling thread only: call it before the process
// starts any thread.
IdentityResult act_as_unprivileged();

// The network part's identity when root starts it itself (the foreground mode): the user and
// group in every id (real, effective, saved, file-system), no supplementary group, no
// capability in any set (the bounding set emptied first), no new privileges, and a filter in
// the kernel that refuses every call changing a user, group or file-system id or the
// supplementary groups. Call it before the process starts any thread.
IdentityResult become_network_user(uid_t uid, gid_t gid);

}  // namespace vq::service
