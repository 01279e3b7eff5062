/*
 * Renders a capture error as text; a failed call's code is zero-padded hex, 5 giving 0x00000005.
 */
#include "vq-capture/capture_error.hpp"

#include <cstdio>

namespace vq::media {

std::string CaptureError::text() const {
  if (kind == Kind::NoDisplay) return "no display attached";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", code);
  return call + " failed (0x" + hex + ")";
}

}  // namespace vq::media
