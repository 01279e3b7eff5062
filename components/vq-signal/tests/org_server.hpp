// Starts the fake organization server (tests/org-server) on a free port for
// one test and stops it afterwards; scripts it through its control API.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vq-signal/api.hpp"

namespace vq::signal::testing {

// The constructor blocks until the child has printed one line of JSON with its port and URLs, so a
// constructed object has a server that reported itself started.
class OrgServerProcess {
 public:
  explicit OrgServerProcess(std::vector<std::string> extra_args = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of other children, where a stray copy of the input's
    // write end would keep the server from seeing end of input. The dup2 copies on 0 and 1 lose
    // the flag and survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // A failed start exits with 126 or 127; that closes the pipe, read_line() returns an empty
      // line and the parent throws.
      if (::chdir(VQ_ORG_SERVER_DIR) != 0) ::_exit(126);
      std::vector<std::string> args = {"node", "--import", "tsx", "src/main.ts", "--port", "0"};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    const std::string line = read_line(out[0]);
    ::close(out[0]);
    const auto info = Json::parse(line, nullptr, false);
    if (info.is_discarded() || !info.contains("port")) throw std::runtime_error("org-server did not start: " + line);
    base_url = info["baseUrl"].get<std::string>();
    signal_url = info["signalUrl"].get<std::string>();
    port = info["port"].get<int>();
    control_url = "http://127.0.0.1:" + std::to_string(port);
  }

  ~OrgServerProcess() {
    ::close(stdin_);  // the server stops when its input closes
    // Waits about 5 seconds (100 times 50 ms) for a voluntary exit before killing; either way the
    // child is reaped.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  Json control(const std::string& command, Json body = Json::object()) const {
    auto reply = post_json(control_url, "/_control/" + command, body);
    if (!reply.ok() || reply->status != 200)
      throw std::runtime_error("control " + command + " failed");
    return reply->body;
  }

  // Polls what the server received until the predicate holds (or gives up).
  template <class Pred>
  Json received_when(Pred pred) const {
    Json last;
    // Waits at least 10 seconds (400 times 25 ms). On giving up it returns the last snapshot, so
    // the caller's own checks must report the failure.
    for (int i = 0; i < 400; ++i) {
      last = control("received");
      if (pred(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return last;
  }

  std::string base_url, signal_url, control_url;
  int port = 0;

 private:
  // Reads until a newline, end of input or 60 seconds, returning what came so far; the short polls
  // let the deadline take effect on a silent pipe.
  static std::string read_line(int fd) {
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace vq::signal::testing
