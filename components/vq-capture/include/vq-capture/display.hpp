// The displays of this computer.
#pragma once

#include <cstdint>
#include <string>

namespace vq::media {

// One attached display. `id` names it everywhere (never 0, stable while the display stays
// attached); coordinates are those of the X screen.
struct DisplayInfo {
  uint32_t id = 0;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace vq::media
