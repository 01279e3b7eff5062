// The picture of a display built from the top-level windows' own contents (Composite), bottom
// to top, leaving some windows out: what the screen would show without them.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "vq-capture/display.hpp"

namespace vq::media::x11 {

// Writes the display's picture (BGRx, `stride` bytes a row) without the windows listed; false
// when the server could not give it (no Composite, or the connection broke).
bool compose_without(xcb_connection_t* c, xcb_window_t root, const DisplayInfo& display,
                     const std::vector<std::uint32_t>& left_out, std::uint8_t* out, std::size_t stride);

}  // namespace vq::media::x11
