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
// The privileged part: its unit (root, started on its socket's first connection) and its
// socket, which the service's unit requires. The service's unit is the one enabled and started.
inline constexpr std::string_view kPrivilegedUnitName = "velmarquin-unattended-root.service";
inline constexpr std::string_view kPrivilegedUnitFirstLine = "# Velmarquin Unattended: the privileged part";
inline constexpr std::string_view kPrivilegedSocketName = "velmarquin-unattended-root.socket";
inline constexpr std::string_view kPrivilegedSocketFirstLine = "# Velmarquin Unattended: the privileged part's socket";
// The removal after the person withdrew access: a oneshot unit that runs the fixed uninstaller
// (/opt/velmarquin/uninstall), outside the service's sandbox and control group, and the path
// unit that starts it when the service's privileged part leaves its request. The service itself
// starts nothing through the service manager.
inline constexpr std::string_view kUninstallUnitName = "velmarquin-uninstall.service";
inline constexpr std::string_view kUninstallUnitFirstLine =
    "# Velmarquin Unattended: removes it from this computer once the person withdrew access";
inline constexpr std::string_view kWithdrawalWatchName = "velmarquin-uninstall.path";
inline constexpr std::string_view kWithdrawalWatchFirstLine =
    "# Velmarquin Unattended: starts its removal when the service asks for it";

// A unit file this program installs: its name and its text (whose first line marks it ours).
struct UnitFile {
  std::string name;
  std::string text;
};

// What an installation does with the service once its unit is in place.
enum class StartChoice {
  // An administrator enrolls the computer: the unit is enabled and (re)started.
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
  // Puts the units in place (unless a package ships them): the service's unit first, then the
  // removal's; then enables and starts the service or leaves it as the administrator left it.
  virtual Result<InstallState, std::string> install(const std::filesystem::path& program,
                                                    const std::vector<UnitFile>& units, StartChoice choice) = 0;
  virtual bool installed() = 0;
  // Stops the service and waits at most 30 seconds; not installed or not running: success.
  virtual Result<void, std::string> stop() = 0;
  // Stops the service and the path unit, disables the service and deletes the units this
  // program wrote (a packaged unit stays for the package manager); not installed: success. A
  // failed stop keeps the unit. A removal that runs keeps running: only its unit file goes.
  virtual Result<void, std::string> remove() = 0;
  // Has the uninstaller run where the service's own end cannot end it, and returns without
  // waiting for it. Under systemd the privileged part only leaves its request in its folder;
  // the path unit starts the removal's unit, which runs the uninstaller the unit names (so
  // another program than that one is refused).
  virtual Result<void, std::string> start_uninstaller(const std::filesystem::path& uninstaller) = 0;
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
  // The service's request for its removal, which the path unit watches (left by its privileged
  // part in that part's folder, where only root writes), and the uninstaller the removal's unit
  // runs.
  std::filesystem::path withdrawal_request = "/run/velmarquin-root/withdrawn";
  std::filesystem::path uninstaller = "/opt/velmarquin/uninstall";
  // Run from a package's maintainer script (dpkg says so in DPKG_MAINTSCRIPT_NAME): the
  // package's units are stopped and disabled by its scripts, as policy-rc.d allows.
  bool run_by_package_scripts = false;
};

// systemd, driven with systemctl.
std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdPlaces places = {});

// A stand-in for tests: the units are files in the folder, "running" and "enabled" two more
// files; every operation appends one line to "operations". The uninstaller is started in a
// session of its own.
std::unique_ptr<ServiceManager> make_folder_service_manager(std::filesystem::path folder);

}  // namespace vq::os
