// Keeping the person's screen on while a technician is connected: the helper holds one display
// request for its whole session. On X11 it suspends the screen saver (and with it the server's
// power saving of the monitor) on the person's display: no blanking, and no locker that waits
// for the screen saver. The capture's own request keeps the computer from sleeping.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vq-capture/power_request.hpp"

namespace vq::helper {

using media::kPowerRequestReason;
using media::PowerRequest;

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // Asks that the display stays on for `reason`; none when that cannot be done (the session
  // goes on without it). Dropping the result ends the request.
  virtual std::unique_ptr<PowerRequest> display_required(std::string_view reason) = 0;
};

// The MIT screen saver extension's Suspend (version 1.1) on a connection of the request's own
// to `display_name` (empty: $DISPLAY); the server ends the suspension when the connection
// closes, so a helper that dies cannot leave the screen on.
std::shared_ptr<DisplayPower> x11_display_power(std::string display_name);

}  // namespace vq::helper
