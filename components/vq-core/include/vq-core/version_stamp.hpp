// A release is built once; packaging writes the version it ships into a 32-byte section named
// .vq_version of each program file (packaging/desktop/stamp-version), so that the package, the
// program and what the organization's console shows name the same number. Each program keeps its
// own stamp array (it must live in that program's file); this reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::core {

inline constexpr std::size_t kVersionStampSize = 32;

// The stamped text up to its first NUL, or `built_in` when the stamp is empty.
inline std::string read_version_stamp(const volatile char (&stamp)[kVersionStampSize], std::string_view built_in) {
  std::string text;
  for (std::size_t i = 0; i < kVersionStampSize && stamp[i] != '\0'; ++i) text.push_back(stamp[i]);
  return text.empty() ? std::string(built_in) : text;
}

}  // namespace vq::core
