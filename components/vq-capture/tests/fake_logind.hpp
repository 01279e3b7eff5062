// The stand-in for logind (tools/fake_logind.cpp) as tests drive it, and the process's session
// id variable for the length of a test. The including target defines VQ_FAKE_LOGIND as the
// stand-in's path.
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

// Started on the bus at `address` with one session and its hint, told new hints on its standard
// input, gone from the bus when its input ends.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, const std::string& session, bool locked) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(VQ_FAKE_LOGIND, VQ_FAKE_LOGIND, address.c_str(), session.c_str(), locked ? "1" : "0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = answer() == "ready";
  }
  ~FakeLogind() { leave(); }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;
  bool ready() const { return ready_; }
  // Sets the hint; true once the stand-in has sent the change.
  bool set(bool locked) { return write(to_, locked ? "1\n" : "0\n", 2) == 2 && answer() == "ok"; }
  // Leaves the bus: the stand-in ends with its input.
  void leave() {
    if (pid_ <= 0) return;
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string answer() {
    std::string line;
    pollfd p{from_, POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10'000) == 1 && read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
};

// $XDG_SESSION_ID for the length of a test, put back at its end.
class SessionIdVariable {
 public:
  SessionIdVariable() {
    if (const char* old = std::getenv("XDG_SESSION_ID")) old_ = old;
  }
  ~SessionIdVariable() {
    if (old_) setenv("XDG_SESSION_ID", old_->c_str(), 1);
    else unsetenv("XDG_SESSION_ID");
  }
  void set(const char* value) { setenv("XDG_SESSION_ID", value, 1); }
  void clear() { unsetenv("XDG_SESSION_ID"); }

 private:
  std::optional<std::string> old_;
};

}  // namespace vq::media::testing
