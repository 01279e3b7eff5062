#include "vq-os/service_manager.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vq-core/state_file.hpp"

extern char** environ;

namespace vq::os {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int status = -1;  // exit code when it exited
};

// Runs a program with arguments (no shell), standard output and error to /dev/null, and
// waits at most the limit; a program still running then is killed.
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  r.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<void, std::string> systemctl(std::vector<std::string> args, std::chrono::milliseconds limit,
                                    std::string_view timeout_text = "systemctl did not answer") {
  args.insert(args.begin(), "systemctl");
  const auto r = run_program(args, limit);
  if (!r.started) return err(std::string("systemctl cannot be started"));
  if (r.timed_out) return err(std::string(timeout_text));
  if (r.status != 0) return err("systemctl " + args[1] + " failed (status " + std::to_string(r.status) + ")");
  return {};
}

// Unit files are read by everyone, written by root only.
Result<void, std::string> write_unit(const fs::path& target, std::string_view text) {
  auto w = vq::core::write_file_atomic(target, text);
  if (!w.ok()) return err(w.error().message());
  if (chmod(target.c_str(), 0644) != 0) return err(std::string(std::strerror(errno)));
  return {};
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(fs::path folder) : unit_(std::move(folder) / kServiceUnitName) {}

  Result<void, std::string> install(const fs::path&, std::string_view unit_text) override {
    VQ_TRY(write_unit(unit_, unit_text));
    VQ_TRY(systemctl({"daemon-reload"}, kShort));
    VQ_TRY(systemctl({"enable", std::string(kServiceUnitName)}, kShort));
    // A unit that stopped for good (a lasting error, or its start limit) may start again: the
    // installation is what was to mend it.
    (void)systemctl({"reset-failed", std::string(kServiceUnitName)}, kShort);
    return systemctl({"restart", std::string(kServiceUnitName)}, kShort);
  }

  bool installed() override {
    std::error_code ec;
    return fs::exists(unit_, ec);
  }

  Result<void, std::string> stop() override {
    if (!installed()) return {};
    return systemctl({"stop", std::string(kServiceUnitName)}, std::chrono::seconds(30), kServiceStopTimeoutText);
  }

  Result<void, std::string> remove() override {
    if (!installed()) return {};
    VQ_TRY(stop());
    VQ_TRY(systemctl({"disable", std::string(kServiceUnitName)}, kShort));
    std::error_code ec;
    fs::remove(unit_, ec);
    if (ec) return err(ec.message());
    return systemctl({"daemon-reload"}, kShort);
  }

  Result<void, std::string> start_outside(const fs::path& program, const std::vector<std::string>& args) override {
    // A transient service of its own: the service's stop (which ends everything left in its
    // control group) does not reach it, and it runs without the service's sandbox.
    std::vector<std::string> argv{"systemd-run", "--quiet", "--collect", "--service-type=exec",
                                  "--unit=velmarquin-" + program.filename().string(), "--", program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_program(argv, kShort);
    if (!r.started) return err(std::string("systemd-run cannot be started"));
    if (r.timed_out) return err(std::string("systemd-run did not answer"));
    if (r.status != 0) return err("systemd-run failed (status " + std::to_string(r.status) + ")");
    return {};
  }

 private:
  static constexpr std::chrono::milliseconds kShort{60000};
  fs::path unit_;
};

class FolderServiceManager final : public ServiceManager {
 public:
  explicit FolderServiceManager(fs::path folder) : folder_(std::move(folder)) {}

  Result<void, std::string> install(const fs::path& program, std::string_view unit_text) override {
    note("install " + program.string());
    VQ_TRY(write_unit(folder_ / kServiceUnitName, unit_text));
    note("restart");
    return touch_running(true);
  }

  bool installed() override {
    std::error_code ec;
    return fs::exists(folder_ / kServiceUnitName, ec);
  }

  Result<void, std::string> stop() override {
    note("stop");
    if (!installed()) return {};
    return touch_running(false);
  }

  Result<void, std::string> remove() override {
    note("remove");
    if (!installed()) return {};
    VQ_TRY(stop());
    std::error_code ec;
    fs::remove(folder_ / kServiceUnitName, ec);
    if (ec) return err(ec.message());
    return {};
  }

  // Noted, then started in a session of its own, not waited for.
  Result<void, std::string> start_outside(const fs::path& program, const std::vector<std::string>& args) override {
    std::string line = "outside " + program.string();
    for (const auto& a : args) line += " " + a;
    note(line);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!spawn_detached(argv)) return err(std::string("cannot start ") + program.string());
    return {};
  }

 private:
  void note(const std::string& line) {
    std::ofstream(folder_ / "operations", std::ios::app) << line << '\n';
  }
  Result<void, std::string> touch_running(bool running) {
    std::error_code ec;
    if (running) {
      auto w = vq::core::write_file_atomic(folder_ / "running", std::string_view("1"));
      if (!w.ok()) return err(w.error().message());
    } else {
      fs::remove(folder_ / "running", ec);
    }
    return {};
  }

  fs::path folder_;
};

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

std::unique_ptr<ServiceManager> make_systemd_service_manager(fs::path unit_folder) {
  return std::make_unique<SystemdServiceManager>(std::move(unit_folder));
}

std::unique_ptr<ServiceManager> make_folder_service_manager(fs::path folder) {
  return std::make_unique<FolderServiceManager>(std::move(folder));
}

}  // namespace vq::os
