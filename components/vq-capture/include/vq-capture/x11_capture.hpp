// Screen capture of an X11 display: monitors from RandR, pixels through MIT-SHM (or plain
// GetImage), changes from Damage, the pointer from XFixes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/power_request.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-capture/screen_grabber.hpp"
#include "vq-capture/session_lock.hpp"

namespace vq::media {

// Which way pixels are read: VQ_CAPTURE=getimage (any case) selects plain GetImage;
// otherwise shared memory where the server offers it.
enum class X11ReadPath : uint8_t { SharedMemory, GetImage };
X11ReadPath x11_read_path_from_environment();

// The attached displays, sorted by id. A display's id is 1 + the position of its first
// output among the server's RandR outputs, so it stays while that output is attached;
// monitors without an output follow the outputs.
Result<std::vector<DisplayInfo>, CaptureError> x11_list_displays(const std::string& display_name);

struct X11CaptureOptions {
  std::string display_name;  // empty: $DISPLAY
  std::shared_ptr<Clock> clock = system_clock();
  // The session-lock test of each opened capture; the screen saver state by default.
  std::function<std::unique_ptr<SessionLock>()> make_lock;
  // Keeps the computer awake while a capture is open; none: no request.
  std::shared_ptr<PowerRequests> power = logind_power_requests();
};
std::unique_ptr<CaptureFactory> x11_capture_factory(X11CaptureOptions options);

// A back end reading one display (none: the one at 0, 0). Its waits are real waits for the
// server, timed by the steady clock.
std::unique_ptr<ScreenGrabber> x11_screen_grabber(const std::string& display_name,
                                                  std::optional<uint32_t> display_id,
                                                  X11ReadPath path);

}  // namespace vq::media
