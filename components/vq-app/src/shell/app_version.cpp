#include <string>

#include "vq-app/shell/app_context.hpp"
#include "vq-core/version_stamp.hpp"

namespace vq::app::shell {

// The version this copy of the program carries: packaging writes the shipped version over this
// (see vq-core/version_stamp.hpp), so the app, its installer and its update manifest all name the
// same number. Unstamped, it is the built-in version.
extern "C" {
__attribute__((section(".vq_version"), used, retain)) const volatile char vq_app_version_stamp[kVersionStampSize] =
    "0.1.5";
}

std::string_view app_version() {
  static const std::string version = vq::core::read_version_stamp(vq_app_version_stamp, kAppVersion);
  return version;
}

}  // namespace vq::app::shell
