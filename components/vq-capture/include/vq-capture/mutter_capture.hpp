// Screen capture of a GNOME (Mutter) Wayland desktop: each display is the PipeWire stream of its
// monitor in the session's screen cast, read from shared memory, with the changed parts and the
// pointer from the stream's metadata; the displays are the session's monitors.
#pragma once

#include <memory>

#include "vq-capture/clock.hpp"
#include "vq-capture/mutter_session.hpp"
#include "vq-capture/power_request.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-capture/screen_grabber.hpp"
#include "vq-capture/thumbnail.hpp"

namespace vq::media {

struct MutterCaptureOptions {
  std::shared_ptr<MutterSession> session;
  std::shared_ptr<Clock> clock = system_clock();
  // The session-lock test of each opened capture; none: mutter_session_lock.
  std::function<std::unique_ptr<SessionLock>()> make_lock;
  // Keeps the computer awake while a capture is open; none: no request.
  std::shared_ptr<PowerRequests> power = logind_power_requests();
};
std::unique_ptr<CaptureFactory> mutter_capture_factory(MutterCaptureOptions options);

// A back end reading the stream of one display (none: the primary one).
std::unique_ptr<ScreenGrabber> mutter_screen_grabber(std::shared_ptr<MutterSession> session,
                                                     std::optional<uint32_t> display_id);

// Still pictures of the displays, each read from a short-lived consumer of its stream.
std::unique_ptr<ThumbnailSourceFactory> mutter_thumbnail_factory(std::shared_ptr<MutterSession> session);

}  // namespace vq::media
