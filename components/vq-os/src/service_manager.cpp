#include "vq-os/service_manager.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vq-core/state_file.hpp"
#include "vq-os/run_program.hpp"

extern char** environ;

namespace vq::os {
namespace {

namespace fs = std::filesystem;

Result<void, std::string> systemctl(std::vector<std::string> args, std::chrono::milliseconds limit,
                                    std::string_view timeout_text = "systemctl did not answer") {
  args.insert(args.begin(), "systemctl");
  const auto r = run_program(args, limit);
  if (!r.started) return err(std::string("systemctl cannot be started"));
  if (r.timed_out) return err(std::string(timeout_text));
  if (r.status != 0) {
    std::string text = "systemctl " + args[1] + " failed (status " + std::to_string(r.status) + ")";
    if (!r.said.empty()) text += ": " + r.said;
    return err(std::move(text));
  }
  return {};
}

// Unit files are read by everyone, written by root only.
Result<void, std::string> write_unit(const fs::path& target, std::string_view text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(target.parent_path().string() + ": " + ec.message());
  auto w = vq::core::write_file_atomic(target, text);
  if (!w.ok()) return err(target.string() + ": " + w.error().message());
  if (chmod(target.c_str(), 0644) != 0) return err(std::string(std::strerror(errno)));
  return {};
}

// The units this program installs, each known by its first line.
struct OurUnit {
  std::string_view name;
  std::string_view first_line;
};
constexpr OurUnit kOurUnits[] = {
    {kServiceUnitName, kServiceUnitFirstLine},
    {kWithdrawalWatchName, kWithdrawalWatchFirstLine},
    {kUninstallUnitName, kUninstallUnitFirstLine},
    {kPrivilegedUnitName, kPrivilegedUnitFirstLine},
    {kPrivilegedSocketName, kPrivilegedSocketFirstLine},
};

// The first line that marks the unit of that name ours (the text's own first line for a unit
// not in the list).
std::string first_line_of(const UnitFile& unit) {
  for (const auto& u : kOurUnits)
    if (u.name == unit.name) return std::string(u.first_line);
  return unit.text.substr(0, unit.text.find('\n'));
}

// A regular file (not a link: a mask is a link to /dev/null) whose first line is ours.
bool our_unit_file(const fs::path& file, std::string_view first_line = kServiceUnitFirstLine) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  return first == first_line;
}

bool exists_here(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdPlaces places) : places_(std::move(places)) {}

  Result<InstallState, std::string> install(const fs::path&, const std::vector<UnitFile>& units,
                                            StartChoice choice) override {
    if (units.empty() || units.front().name != kServiceUnitName) return err(std::string("no unit for the service"));
    for (const auto& unit : units) {
      const std::string first = first_line_of(unit);
      const fs::path own = places_.own_units / unit.name;
      if (packaged(unit.name)) {
        // The package's unit holds; a copy of our own would shadow it.
        if (our_unit_file(own, first)) VQ_TRY(remove_file(own));
      } else {
        VQ_TRY(write_unit(own, unit.text));
      }
      const fs::path earlier = places_.earlier_units / unit.name;
      if (our_unit_file(earlier, first)) VQ_TRY(remove_file(earlier));
    }
    const bool booted = systemd_runs();
    if (booted) VQ_TRY(systemctl({"daemon-reload"}, kShort));
    if (choice == StartChoice::enable_and_start) {
      VQ_TRY(systemctl({"enable", std::string(kServiceUnitName)}, kShort));
    } else if (!enabled()) {
      return InstallState::left_disabled;
    }
    if (!booted) return InstallState::left_for_boot;
    // A unit that stopped for good (a lasting error, or its start limit) may start again: the
    // installation is what was to mend it.
    (void)systemctl({"reset-failed", std::string(kServiceUnitName)}, kShort);
    // The privileged part starts again on the new program at the service's first request, on
    // its socket as the units now have it.
    (void)systemctl({"stop", std::string(kPrivilegedUnitName)}, kShort);
    (void)systemctl({"restart", std::string(kPrivilegedSocketName)}, kShort);
    if (auto r = systemctl({"restart", std::string(kServiceUnitName)}, kShort); !r.ok())
      return err("the service did not start (" + r.error() + "); why: journalctl -u " + std::string(kServiceUnitName));
    return InstallState::started;
  }

  bool installed() override {
    return packaged() || exists_here(places_.own_units / kServiceUnitName) || our_unit_file(places_.earlier_units / kServiceUnitName);
  }

  Result<void, std::string> stop() override {
    if (!installed() || !systemd_runs()) return {};
    return systemctl({"stop", std::string(kServiceUnitName)}, std::chrono::seconds(30), kServiceStopTimeoutText);
  }

  Result<void, std::string> remove() override {
    if (!installed()) return {};
    // Run from the package's removal script, which stopped the package's units through
    // deb-systemd-invoke (so as policy-rc.d allows) and whose package manager disables them:
    // they are not stopped behind its back.
    const bool package_acts = places_.run_by_package_scripts && packaged();
    if (!package_acts) {
      VQ_TRY(stop());
      // The path unit stops too: left active, it would watch for a request with its unit file
      // gone until the system restarts. Stopping it does not stop a removal it started (this
      // may be one). An earlier installation may have none: its absence is no failure.
      if (systemd_runs()) (void)systemctl({"stop", std::string(kWithdrawalWatchName)}, kShort);
      // The privileged part and its socket, which an earlier installation may not have.
      if (systemd_runs())
        (void)systemctl({"stop", std::string(kPrivilegedUnitName), std::string(kPrivilegedSocketName)}, kShort);
      // Works on the files alone where systemd does not run; a masked unit has nothing to disable.
      if (enabled()) VQ_TRY(systemctl({"disable", std::string(kServiceUnitName)}, kShort));
    }
    // A removal that runs (this may be it) goes on, its unit file gone.
    for (const auto& u : kOurUnits) {
      const fs::path own = places_.own_units / u.name;
      if (our_unit_file(own, u.first_line)) VQ_TRY(remove_file(own));
      const fs::path earlier = places_.earlier_units / u.name;
      if (our_unit_file(earlier, u.first_line)) VQ_TRY(remove_file(earlier));
    }
    if (systemd_runs()) return systemctl({"daemon-reload"}, kShort);
    return {};
  }

  Result<void, std::string> start_uninstaller(const fs::path& uninstaller) override {
    if (uninstaller != places_.uninstaller)
      return err("the removal's unit runs " + places_.uninstaller.string() + ", not " + uninstaller.string());
    if (!systemd_runs()) return err(std::string("systemd does not run here"));
    auto w = vq::core::write_file_atomic(places_.withdrawal_request, std::string_view("withdrawn\n"));
    if (!w.ok()) return err(places_.withdrawal_request.string() + ": " + w.error().message());
    return {};
  }

 private:
  static constexpr std::chrono::milliseconds kShort{60000};

  bool packaged(std::string_view unit = kServiceUnitName) const {
    for (const auto& folder : places_.packaged_units)
      if (exists_here(folder / unit)) return true;
    return false;
  }
  bool systemd_runs() const { return exists_here(places_.booted); }
  // "enabled" (or "enabled-runtime"); a disabled, masked or unknown unit is not.
  bool enabled() const {
    const auto r = run_program({"systemctl", "is-enabled", "--quiet", std::string(kServiceUnitName)}, kShort);
    return r.started && !r.timed_out && r.status == 0;
  }
  static Result<void, std::string> remove_file(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return err(file.string() + ": " + ec.message());
    return {};
  }

  SystemdPlaces places_;
};

class FolderServiceManager final : public ServiceManager {
 public:
  explicit FolderServiceManager(fs::path folder) : folder_(std::move(folder)) {}

  Result<InstallState, std::string> install(const fs::path& program, const std::vector<UnitFile>& units,
                                            StartChoice choice) override {
    note("install " + program.string());
    if (units.empty() || units.front().name != kServiceUnitName) return err(std::string("no unit for the service"));
    for (const auto& unit : units) VQ_TRY(write_unit(folder_ / unit.name, unit.text));
    if (choice == StartChoice::enable_and_start) {
      note("enable");
      VQ_TRY(touch("enabled", true));
    } else if (!exists_here(folder_ / "enabled")) {
      return InstallState::left_disabled;
    }
    if (exists_here(folder_ / "fails")) return err(std::string("the service did not start (a stand-in's failure)"));
    note("restart");
    VQ_TRY(touch("running", true));
    return InstallState::started;
  }

  bool installed() override { return exists_here(folder_ / kServiceUnitName); }

  Result<void, std::string> stop() override {
    note("stop");
    if (!installed()) return {};
    return touch("running", false);
  }

  Result<void, std::string> remove() override {
    note("remove");
    if (!installed()) return {};
    VQ_TRY(stop());
    VQ_TRY(touch("enabled", false));
    for (const auto& u : kOurUnits) {
      std::error_code ec;
      fs::remove(folder_ / u.name, ec);
      if (ec) return err(ec.message());
    }
    return {};
  }

  // Noted, then started in a session of its own, not waited for.
  Result<void, std::string> start_uninstaller(const fs::path& uninstaller) override {
    note("uninstaller " + uninstaller.string());
    if (!spawn_detached({uninstaller.string(), "/S"})) return err(std::string("cannot start ") + uninstaller.string());
    return {};
  }

 private:
  void note(const std::string& line) {
    std::ofstream(folder_ / "operations", std::ios::app) << line << '\n';
  }
  Result<void, std::string> touch(const char* name, bool present) {
    std::error_code ec;
    if (present) {
      auto w = vq::core::write_file_atomic(folder_ / name, std::string_view("1"));
      if (!w.ok()) return err(w.error().message());
    } else {
      fs::remove(folder_ / name, ec);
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

std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdPlaces places) {
  return std::make_unique<SystemdServiceManager>(std::move(places));
}

std::unique_ptr<ServiceManager> make_folder_service_manager(fs::path folder) {
  return std::make_unique<FolderServiceManager>(std::move(folder));
}

}  // namespace vq::os
