/*
 * Starts the engine on an X11 display by choosing the screen, window, preview and clipboard
 * sources from the options and passing them to the common start, which does the rest.
 */
#include "vq-engine/x11_engine.hpp"

#include <utility>

#include "vq-capture/x11_capture.hpp"
#include "vq-engine/clipboard_sync.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-engine/window_tracks.hpp"
#include "engine_start.hpp"

namespace vq::engine {

std::optional<X11Engine> start_x11_engine(std::shared_ptr<SessionHost> host, TransportSlot& slot,
                                          std::unique_ptr<core::ReceiveFolder> receive_folder,
                                          X11EngineOptions options) {
  MediaDevices devices;
  media::X11CaptureOptions capture_options;
  capture_options.display_name = options.display_name;
  devices.captures = media::x11_capture_factory(capture_options);
  // Each window track captures its display on a connection of its own.
  devices.windows = window_capture_provider([capture_options]() -> std::shared_ptr<media::CaptureFactory> {
    // Runs later, whenever a window stream starts, so it holds its own copy of the options.
    return media::x11_capture_factory(capture_options);
  });
  if (options.previews_and_sound) {
    devices.thumbnails = media::x11_thumbnail_factory(options.display_name);
  } else {
    // One option governs both: without previews, sound is switched off too.
    devices.sound.enabled = false;
  }
  devices.capture_failed = capture_failure_teller(options.capture_failure, ShareProblem::not_started, {});
  std::optional<transport::ClipboardFactory> clipboard;
  // Left empty when the option is off, which is how the engine learns that there is no clipboard.
  if (options.clipboard) clipboard = x11_clipboard_opener(options.display_name);
  return start_engine_with(std::move(devices), std::move(clipboard), nullptr, std::move(host), slot,
                           std::move(receive_folder), std::move(options));
}

}  // namespace vq::engine
