/*
 * Tells whether the process runs with borrowed rights, by comparing its real and effective user
 * and group ids; a difference in either pair is enough.
 */
#include "vq-app/shell/elevation.hpp"

#include <unistd.h>

namespace vq::app::shell {

bool is_elevated(const ProcessIds& ids) noexcept {
  return ids.effective_uid != ids.real_uid || ids.effective_gid != ids.real_gid;
}

ProcessIds current_process_ids() noexcept {
  // Filled by position: real before effective, user before group.
  return ProcessIds{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::geteuid()),
                    static_cast<std::uint32_t>(::getgid()), static_cast<std::uint32_t>(::getegid())};
}

bool is_process_elevated() noexcept { return is_elevated(current_process_ids()); }

}  // namespace vq::app::shell
