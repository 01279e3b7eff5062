#include "service_version.hpp"

#include <cstddef>

namespace vq::service {
namespace {
constexpr std::size_t kVersionStampSize = 32;
}

// A release is built once; packaging writes the version it ships into this section of the
// program file (packaging/desktop/stamp-version), so that the package, the program and what the
// organization's console shows name the same number.
extern "C" {
__attribute__((section(".vq_version"), used, retain)) const volatile char vq_service_version_stamp[kVersionStampSize] =
    "0.1.5";
}

std::string_view service_version() {
  static const std::string version = [] {
    std::string text;
    for (std::size_t i = 0; i < kVersionStampSize && vq_service_version_stamp[i] != '\0'; ++i)
      text.push_back(vq_service_version_stamp[i]);
    return text.empty() ? std::string("0.1.5") : text;
  }();
  return version;
}

std::string service_client_version() { return "unattended-" + std::string(service_version()); }

}  // namespace vq::service
