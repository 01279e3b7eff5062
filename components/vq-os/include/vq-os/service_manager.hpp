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

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Writes the unit for the program (the unit text names it), enables it and restarts it, so
  // that a running service runs the new program image afterwards.
  virtual Result<void, std::string> install(const std::filesystem::path& program, std::string_view unit_text) = 0;
  virtual bool installed() = 0;
  // Stops the service and waits at most 30 seconds; not installed or not running: success.
  virtual Result<void, std::string> stop() = 0;
  // Stops, disables and deletes the unit; not installed: success. A failed stop keeps the unit.
  virtual Result<void, std::string> remove() = 0;
  // Starts the program with its arguments where the service's own end cannot end it (its own
  // transient unit, outside the service's control group) and returns once it runs.
  virtual Result<void, std::string> start_outside(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) = 0;
};

// Starts a program (argv[0] is its path) in a new session, with default signal handling and an
// empty signal mask, and does not wait for it; false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// systemd: the unit in /etc/systemd/system, driven with systemctl.
std::unique_ptr<ServiceManager> make_systemd_service_manager(
    std::filesystem::path unit_folder = "/etc/systemd/system");

// A stand-in for tests: the unit is a file in the folder, "running" a second file; every
// operation appends one line to "operations".
std::unique_ptr<ServiceManager> make_folder_service_manager(std::filesystem::path folder);

}  // namespace vq::os
