/*
 * Gives the version stamped into the program file, and the client version built from it: "0.1.5"
 * becomes "unattended-0.1.5".
 */
#include "service_version.hpp"

#include "vq-core/version_stamp.hpp"

namespace vq::service {
namespace {
constexpr std::string_view kBuiltInVersion = "0.1.5";
}

// Packaging writes the shipped version over this (see vq-core/version_stamp.hpp).
extern "C" {
__attribute__((section(".vq_version"), used, retain)) const volatile char
    vq_service_version_stamp[vq::core::kVersionStampSize] = "0.1.5";
}

std::string_view service_version() {
  // Read once; the static string owns the text, so the returned view stays valid.
  static const std::string version = vq::core::read_version_stamp(vq_service_version_stamp, kBuiltInVersion);
  return version;
}

std::string service_client_version() { return "unattended-" + std::string(service_version()); }

}  // namespace vq::service
