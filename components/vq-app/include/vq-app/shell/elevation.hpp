// Whether this process runs with more rights than the user who started it. On Linux
// that is a set-user-id or set-group-id start: the effective id differs from the real
// one. Being root alone is not elevation (a root login, containers, CI).
#pragma once

#include <cstdint>

namespace vq::app::shell {

struct ProcessIds {
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  std::uint32_t real_gid = 0;
  std::uint32_t effective_gid = 0;
};

// euid != ruid or egid != rgid.
bool is_elevated(const ProcessIds& ids) noexcept;

// The ids of this process.
ProcessIds current_process_ids() noexcept;

// is_elevated(current_process_ids()).
bool is_process_elevated() noexcept;

}  // namespace vq::app::shell
