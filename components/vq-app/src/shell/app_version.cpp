#include <cstddef>
#include <string>

#include "vq-app/shell/app_context.hpp"

namespace vq::app::shell {

// The version this copy of the program carries. A release is built once; packaging writes the
// version it ships into this section of the program file (packaging/desktop/stamp-version), so
// the app, its installer and its update manifest all name the same number. Unstamped, it is the
// built-in version.
extern "C" {
__attribute__((section(".vq_version"), used, retain)) const volatile char vq_app_version_stamp[kVersionStampSize] =
    "0.1.5";
}

std::string_view app_version() {
  static const std::string version = [] {
    std::string text;
    for (std::size_t i = 0; i < kVersionStampSize && vq_app_version_stamp[i] != '\0'; ++i)
      text.push_back(vq_app_version_stamp[i]);
    return text.empty() ? std::string(kAppVersion) : text;
  }();
  return version;
}

}  // namespace vq::app::shell
