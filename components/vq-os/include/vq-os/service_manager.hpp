// The system's service manager as the unattended service sees it: install or update its
// unit and start it, stop it, remove it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::os {

inline constexpr std::string_view kServiceUnitName = "velmarquin-unattended.service";
inline constexpr std::string_view kServiceStopTimeoutText = "the service didn't stop";
// The first line of every unit file this program writes: a file at the unit's name that does
// not begin with it is somebody else's and is never changed or removed.
inline constexpr std::string_view kServiceUnitFirstLine =
    "# Velmarquin Unattended: keeps this computer reachable for your organization's technicians";

// What an installation does with the service once its unit is in place.
enum class StartChoice {
  // An administrator enrols the computer: the unit is enabled and (re)started.
  enable_and_start,
  // An update of the programs: the unit is restarted on the new programs only when it is
  // enabled; an administrator's disable or mask stays as it is.
  as_left,
};

// What became of the service after an installation that succeeded.
enum class InstallState {
  started,         // running on the installed programs
  left_disabled,   // disabled or masked by an administrator: updated, not started
  left_for_boot,   // no service manager runs here (an image or a chroot): starts at boot
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Puts the unit for the program in place (unless a package ships it), then enables and
  // starts it or leaves it as the administrator left it.
  virtual Result<InstallState, std::string> install(const std::filesystem::path& program, std::string_view unit_text,
                                                    StartChoice choice) = 0;
  virtual bool installed() = 0;
  // Stops the service and waits at most 30 seconds; not installed or not running: success.
  virtual Result<void, std::string> stop() = 0;
  // Stops, disables and deletes the unit this program wrote (a packaged unit stays for the
  // package manager); not installed: success. A failed stop keeps the unit.
  virtual Result<void, std::string> remove() = 0;
  // Starts the program with its arguments where the service's own end cannot end it (its own
  // transient unit, outside the service's control group) and returns once it runs.
  virtual Result<void, std::string> start_outside(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) = 0;
};

// Starts a program (argv[0] is its path) in a new session, with default signal handling and an
// empty signal mask, and does not wait for it; false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Where systemd's unit files lie for this service.
struct SystemdPlaces {
  // Where `--install` writes the unit of a copy no package manages (the local administrator's
  // place for software outside packages, below /etc so that `systemctl mask` works).
  std::filesystem::path own_units = "/usr/local/lib/systemd/system";
  // Where the package puts its unit; then nothing is written.
  std::vector<std::filesystem::path> packaged_units = {"/lib/systemd/system", "/usr/lib/systemd/system"};
  // Where earlier versions wrote the unit; a unit of ours found there is moved away.
  std::filesystem::path earlier_units = "/etc/systemd/system";
  // Present while systemd runs as the system's service manager.
  std::filesystem::path booted = "/run/systemd/system";
};

// systemd, driven with systemctl.
std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdPlaces places = {});

// A stand-in for tests: the unit is a file in the folder, "running" and "enabled" two more
// files; every operation appends one line to "operations".
std::unique_ptr<ServiceManager> make_folder_service_manager(std::filesystem::path folder);

}  // namespace vq::os
