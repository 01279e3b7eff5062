// The systemd units the service is installed with (systemd/velmarquin-unattended.service, the
// privileged part's velmarquin-unattended-root.service and .socket, and the removal's
// velmarquin-uninstall.path and .service, built into the program).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vq-os/service_manager.hpp"

namespace vq::service {

std::string_view unit_template();

// The unit with ExecStart naming the program (quoted when it holds blanks or quotes).
std::string unit_text_for(const std::filesystem::path& program);
// The privileged part's unit, the same way (ExecStart keeps its --privileged).
std::string_view privileged_unit_template();
std::string privileged_unit_text_for(const std::filesystem::path& program);
std::string_view privileged_socket_text();

// The removal's units, as they ship (the uninstaller they run is always /opt/velmarquin/uninstall).
std::string_view uninstall_unit_text();
std::string_view withdrawal_watch_text();

// Every unit the installation puts in place, the service's first.
std::vector<vq::os::UnitFile> unit_files_for(const std::filesystem::path& program);

}  // namespace vq::service
