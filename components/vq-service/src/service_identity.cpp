#include "service_identity.hpp"

#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <vector>

namespace vq::service {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the service's identity filter knows x86-64 and arm64"
#endif

// The low 32 bits of a call's argument: a user or group id is 32 bits wide, and the kernel
// ignores the rest (1 << 32 is uid 0 to it).
constexpr std::uint32_t low_word(unsigned arg) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
#else
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg + 4);
#endif
}

// A filter's first instructions: a call of another architecture (or an x32 call) is refused, and
// the call's number is loaded for what follows.
const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
std::vector<sock_filter> native_calls_only() {
  std::vector<sock_filter> p;
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.push_back(refuse);
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 calls carry this bit; the service has none.
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  p.push_back(refuse);
#endif
  return p;
}

// Refuses (EPERM) every call that sets a real, effective or saved user or group id to 0, and
// every call of another architecture. File-system ids are left alone: no peer ever learns them.
std::vector<sock_filter> no_way_back_to_root() {
  std::vector<sock_filter> p = native_calls_only();
  struct Call {
    long nr;
    unsigned ids;  // how many of its arguments are ids
  };
  const Call calls[] = {{SYS_setuid, 1}, {SYS_setgid, 1}, {SYS_setreuid, 2},
                        {SYS_setregid, 2}, {SYS_setresuid, 3}, {SYS_setresgid, 3}};
  for (const auto& call : calls) {
    // Not this call: past its block, with the call's number still loaded.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0,
                         static_cast<std::uint8_t>(3 * call.ids + 1)));
    for (unsigned arg = 0; arg < call.ids; ++arg) {
      p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(arg)));
      p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
      p.push_back(refuse);
    }
    p.push_back(allow);
  }
  p.push_back(allow);
  return p;
}

// Refuses (EPERM) every call that changes a user, group or file-system id or the supplementary
// groups, whatever its arguments, and every call of another architecture.
std::vector<sock_filter> no_change_of_identity() {
  std::vector<sock_filter> p = native_calls_only();
  const long calls[] = {SYS_setuid,    SYS_setgid,    SYS_setreuid,  SYS_setregid, SYS_setresuid,
                        SYS_setresgid, SYS_setgroups, SYS_setfsuid,  SYS_setfsgid};
  for (long nr : calls) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    p.push_back(refuse);
  }
  p.push_back(allow);
  return p;
}

// The capabilities permitted, put in effect on the calling thread again (a change of the
// effective user id away from 0 takes them out of effect).
int effective_again() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  for (auto& d : data) d.effective = d.permitted;
  return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

}  // namespace

IdentityResult act_as_unprivileged() {
  if (::geteuid() != 0) return {};
  // One thread: the others would be left without their capabilities in effect.
  std::error_code ec;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                     std::filesystem::directory_iterator());
  if (ec || threads != 1) return {"threads", ec ? ec.value() : EBUSY};
  // No supplementary groups: root's would go with every connection as well.
  if (::setgroups(0, nullptr) != 0) return {"groups", errno};
  // Real and effective ids alike (see the header); the saved ones stay 0, which keeps the
  // capabilities permitted.
  if (::setresgid(kActingGid, kActingGid, static_cast<gid_t>(-1)) != 0) return {"gid", errno};
  if (::setresuid(kActingUid, kActingUid, static_cast<uid_t>(-1)) != 0) return {"uid", errno};
  // Files are still made and opened as root's.
  ::setfsgid(0);
  ::setfsuid(0);
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0 ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != 0)
    return {"file ids", EPERM};
  if (int e = effective_again()) return {"capabilities", e};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {"no new privileges", errno};
  auto filter = no_way_back_to_root();
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return {"filter", errno};
  // The filter holds: the effective id cannot go back.
  if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) return {"filter", EPERM};
  return {};
}

IdentityResult become_network_user(uid_t uid, gid_t gid) {
  if (uid == 0 || gid == 0) return {"uid", EINVAL};
  std::error_code ec;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                     std::filesystem::directory_iterator());
  if (ec || threads != 1) return {"threads", ec ? ec.value() : EBUSY};
  if (::geteuid() == 0) {
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return {"bounding", errno};
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return {"ambient", errno};
    if (::setgroups(0, nullptr) != 0) return {"groups", errno};
    if (::setresgid(gid, gid, gid) != 0) return {"gid", errno};
    // Every user id away from 0: the permitted and effective capabilities go with it.
    if (::setresuid(uid, uid, uid) != 0) return {"uid", errno};
  }
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return {"uid", EPERM};
  if (::getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) return {"gid", EPERM};
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid)
    return {"file ids", EPERM};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The inheritable set too (a change of user ids leaves it).
  if (::syscall(SYS_capset, &header, data) != 0) return {"capabilities", errno};
  if (::syscall(SYS_capget, &header, data) != 0) return {"capabilities", errno};
  for (const auto& d : data)
    if (d.permitted != 0 || d.effective != 0 || d.inheritable != 0) return {"capabilities", EPERM};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {"no new privileges", errno};
  auto filter = no_change_of_identity();
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return {"filter", errno};
  if (::setgroups(0, nullptr) == 0) return {"filter", EPERM};
  return {};
}

}  // namespace vq::service
