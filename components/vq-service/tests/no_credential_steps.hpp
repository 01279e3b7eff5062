// The helper's credential steps for tests whose stand-in helper runs as the test's own user:
// each changes nothing. They run between fork and exec: nothing here allocates.
#pragma once

#include <sys/types.h>

#include <vector>

#include "helper_launch.hpp"

namespace vq::service::testing {

struct NoSteps final : CredentialSteps {
  int set_groups(const std::vector<gid_t>&) override { return 0; }
  int set_gid(gid_t) override { return 0; }
  int drop_bounding_capabilities() override { return 0; }
  int clear_ambient_capabilities() override { return 0; }
  int set_uid(uid_t) override { return 0; }
  int no_new_privileges() override { return 0; }
  int check_cannot_regain(uid_t, gid_t) override { return 0; }
};

}  // namespace vq::service::testing
