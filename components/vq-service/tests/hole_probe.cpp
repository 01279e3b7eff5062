// What code running in the part of the service that talks to the network could do to the rest
// of the computer: `vq-hole-probe [--old-identity] TAG PERSON_PID PERSON_UID ROOT_PID`. With
// --old-identity it first takes, in this process, the identity the service had before its split
// (nobody in its real and effective ids, root's saved and file-system ids, its capabilities in
// effect), as code inside that service would have held it. It prints its own
// credentials (the lines of /proc/self/status a step compares with the service's), then tries
// each way out and says "granted" or "refused" for each:
//   etc       create /etc/vq-hole-TAG in the computer's own file system, reached through the
//             person's process's /proc/PID/root with the person's file-system ids, then made
//             with its own file-system ids
//   groups    take groups 0 and 42 (root, shadow)
//   user      become the person (every user id theirs)
//   shadow    read /etc/shadow
//   kill      signal a root process (signal 0: the permission alone)
//   raw       open a raw IP socket
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "service_identity.hpp"

namespace {

void say(const char* what, bool granted, int error = 0) {
  if (granted)
    std::printf("vq-probe: %s: granted\n", what);
  else
    std::printf("vq-probe: %s: refused (%s)\n", what, std::strerror(error));
}

// In a child, so that whatever it changes goes with it: 0 when `body` succeeded, else its errno.
template <class F>
int in_child(F body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body() == 0 ? 0 : (errno == 0 ? 255 : errno));
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return EIO;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--old-identity") == 0) {
    if (const auto taken = vq::service::act_as_unprivileged(); !taken) {
      std::printf("vq-probe: cannot take the old identity at %s: %s\n", taken.step, std::strerror(taken.error));
      return 1;
    }
    ++argv;
    --argc;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: vq-hole-probe [--old-identity] TAG PERSON_PID PERSON_UID ROOT_PID\n");
    return 2;
  }
  const std::string tag = argv[1];
  const long person_pid = std::atol(argv[2]);
  const auto person_uid = static_cast<uid_t>(std::atol(argv[3]));
  const long root_pid = std::atol(argv[4]);

  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:",
                              "NoNewPrivs:", "Seccomp:"}) {
      if (line.rfind(field, 0) == 0) std::printf("vq-probe-status: %s\n", line.c_str());
    }
  }

  // The person's view of the file system, then this process's own rights in it.
  const int etc_error = in_child([&] {
    // The process's group is its /proc folder's (the person's own group when that is hidden).
    struct stat st {};
    const std::string proc = "/proc/" + std::to_string(person_pid);
    const gid_t person_gid = ::stat(proc.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(person_uid);
    const auto own = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    const auto own_group = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    ::setfsgid(person_gid);
    ::setfsuid(person_uid);
    const int folder = ::open((proc + "/root/etc").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int e = errno;
    ::setfsuid(own);
    ::setfsgid(own_group);
    if (folder < 0) {
      errno = e;
      return -1;
    }
    const int fd = ::openat(folder, ("vq-hole-" + tag).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd < 0 ? -1 : 0;
  });
  say("etc", etc_error == 0, etc_error);

  const int groups_error = in_child([] {
    const gid_t groups[] = {0, 42};
    return static_cast<int>(::syscall(SYS_setgroups, 2, groups));
  });
  say("groups", groups_error == 0, groups_error);

  const int user_error = in_child([&] {
    if (::syscall(SYS_setresuid, person_uid, person_uid, person_uid) != 0) return -1;
    uid_t r = 0, e = 0, s = 0;
    ::getresuid(&r, &e, &s);
    if (r == person_uid && e == person_uid && s == person_uid) return 0;
    errno = EPERM;
    return -1;
  });
  say("user", user_error == 0, user_error);

  const int shadow = ::open("/etc/shadow", O_RDONLY | O_CLOEXEC);
  say("shadow", shadow >= 0, errno);
  if (shadow >= 0) ::close(shadow);

  const int killed = ::kill(static_cast<pid_t>(root_pid), 0);
  say("kill", killed == 0, errno);

  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  say("raw", raw >= 0, errno);
  if (raw >= 0) ::close(raw);
  return 0;
}
