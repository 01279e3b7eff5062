// Starts a private Xvfb on a display number it chooses itself, for tests that need an X
// server, and ends it with the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace vq::media::testing {

class Xvfb {
 public:
  // With `private_ipc` the server runs in its own IPC namespace, so that it cannot attach
  // our shared memory (needs the right to make namespaces).
  Xvfb(unsigned width, unsigned height, bool private_ipc = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      if (private_ipc)
        execlp("unshare", "unshare", "--ipc", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      else
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 10'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    stop(SIGTERM);
    if (held_ >= 0) close(held_);
  }

  // Kills the server the hard way and keeps its display number from servers started later
  // until this object goes, by holding the name of its abstract socket (bound, not
  // listening: clients are refused, and a new server cannot take the number).
  void kill_and_hold() {
    if (pid_ <= 0 || name_.empty()) return;
    stop(SIGKILL);
    held_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    if (bind(held_, reinterpret_cast<sockaddr*>(&addr),
             socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) != 0) {
      close(held_);
      held_ = -1;
    }
  }
  bool holding() const { return held_ >= 0; }

  // Empty when the server did not start.
  const std::string& name() const { return name_; }
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  int held_ = -1;  // the socket keeping the display number after kill_and_hold
};

}  // namespace vq::media::testing
