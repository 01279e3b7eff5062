// Runs a command as code in the service would run: `vq-identity-probe MODE -- COMMAND...`.
// MODE root: as started (root, with the unit's sandbox when a unit starts it); service: after
// taking the service's identity (what the unattended service does first); service-nobody: that,
// then every id nobody's. In the service modes it first tries the ways back to uid 0 and says
// how each ended; exit 3 when one led there.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "service_identity.hpp"

namespace {

bool way_back(const char* what, long result) {
  const int e = errno;
  uid_t r = 0, eu = 0, s = 0;
  ::getresuid(&r, &eu, &s);
  std::printf("vq-probe: %s: %s (uid %u %u %u)\n", what, result == 0 ? "ALLOWED" : std::strerror(e), r, eu, s);
  return result == 0 && (r == 0 || eu == 0 || s == 0) && eu == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: vq-identity-probe root|service|service-nobody -- COMMAND...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode != "root") {
    if (const auto taken = vq::service::act_as_unprivileged(); !taken) {
      std::printf("vq-probe: cannot take the identity at %s: %s\n", taken.step, std::strerror(taken.error));
      return 1;
    }
    bool back = false;
    back |= way_back("setuid(0)", ::syscall(SYS_setuid, 0));
    back |= way_back("setresuid(-1, 0, -1)", ::syscall(SYS_setresuid, -1, 0, -1));
    back |= way_back("setreuid(-1, 0)", ::syscall(SYS_setreuid, -1, 0));
    back |= way_back("setresuid(0, 0, 0)", ::syscall(SYS_setresuid, 0, 0, 0));
    back |= way_back("setresuid(1 << 32, 1 << 32, 1 << 32)",
                     ::syscall(SYS_setresuid, 1L << 32, 1L << 32, 1L << 32));
    if (back) return 3;
    if (mode == "service-nobody" && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      std::printf("vq-probe: cannot become nobody: %s\n", std::strerror(errno));
      return 1;
    }
  }
  uid_t r = 0, e = 0, s = 0;
  ::getresuid(&r, &e, &s);
  std::printf("vq-probe: %s: uid %u %u %u, file-system uid %d\n", mode.c_str(), r, e, s,
              static_cast<int>(::syscall(SYS_setfsuid, -1)));
  std::fflush(stdout);
  ::execvp(argv[3], argv + 3);
  std::printf("vq-probe: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
