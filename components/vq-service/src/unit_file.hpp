// The systemd unit the service is installed as (systemd/velmarquin-unattended.service,
// built into the program).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::service {

std::string_view unit_template();

// The unit with ExecStart naming the program (quoted when it holds blanks or quotes).
std::string unit_text_for(const std::filesystem::path& program);

}  // namespace vq::service
