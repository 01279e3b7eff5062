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

std::unique_ptr<ServiceManager> make_systemd_service_manager(fs::path unit_folder) {
  return std::make_unique<SystemdServiceManager>(std::move(unit_folder));
}

std::unique_ptr<ServiceManager> make_folder_service_manager(fs::path folder) {
  return std::make_unique<FolderServiceManager>(std::move(folder));
}

}  // namespace vq::os
