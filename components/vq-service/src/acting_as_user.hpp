// Acting as a user on the calling thread alone: its file-system ids and groups, for opening
// files as that user (received files, the session leader's environment) while the rest of the
// service stays as it is.
#pragma once

#include <vector>

#include <sys/types.h>

#include "helper_launch.hpp"

namespace vq::service {

// The calling thread's file-system identity as the user until destroyed. Threads other than
// the caller keep theirs. When the thread cannot be given back its own identity the process
// ends at once: it never goes on with the user's.
class ActingAsUser {
 public:
  explicit ActingAsUser(const HelperUser& user);
  ~ActingAsUser();
  ActingAsUser(const ActingAsUser&) = delete;
  ActingAsUser& operator=(const ActingAsUser&) = delete;
  // 0, or the errno of the step that failed (nothing is then switched).
  int error() const { return error_; }

 private:
  void restore();
  bool switched_ = false;
  int error_ = 0;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
  bool groups_switched_ = false;
};

}  // namespace vq::service
