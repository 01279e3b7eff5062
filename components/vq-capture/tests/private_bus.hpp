// A private message bus for tests that stand in for logind, and the system bus address of the
// test process pointed at it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vq::media::testing {

// The system bus address of this process, put back when the test ends.
class SystemBusAddress {
 public:
  SystemBusAddress() {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
  }
  explicit SystemBusAddress(const std::string& address) : SystemBusAddress() { set(address); }
  void set(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBusAddress() {
    if (old_) setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

// A private message bus: dbus-daemon with the session rules (anyone may own any name), or with
// the rules of the configuration file given.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& config_file = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      const std::string fd = "--print-address=" + std::to_string(fds[1]);
      const std::string rules = config_file.empty() ? "--session" : "--config-file=" + config_file;
      execlp("dbus-daemon", "dbus-daemon", rules.c_str(), "--nofork", "--nopidfile", fd.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 10'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace vq::media::testing
