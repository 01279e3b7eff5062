/*
 * Fills one set of devices for a Mutter desktop and passes it to the common engine start. Screen
 * capture, window capture, thumbnails, input and clipboard all use the same session, and the
 * factories hold shared copies of it, so it lives as long as they do.
 */
#include "mutter_engine.hpp"

#include <utility>

#include "engine_start.hpp"
#include "vq-capture/mutter_capture.hpp"
#include "vq-clipboard/mutter_clipboard.hpp"
#include "vq-engine/clipboard_sync.hpp"
#include "vq-engine/window_tracks.hpp"
#include "vq-input/mutter_injector.hpp"

namespace vq::engine {

std::optional<X11Engine> start_mutter_engine(std::shared_ptr<media::MutterSession> session,
                                             std::shared_ptr<SessionHost> host, TransportSlot& slot,
                                             std::unique_ptr<core::ReceiveFolder> receive_folder,
                                             X11EngineOptions options) {
  MediaDevices devices;
  media::MutterCaptureOptions capture_options;
  capture_options.session = session;
  devices.captures = media::mutter_capture_factory(capture_options);
  // Window tracks read the streams of their displays; the session serves them all.
  devices.windows = window_capture_provider([capture_options]() -> std::shared_ptr<media::CaptureFactory> {
    return media::mutter_capture_factory(capture_options);
  });
  // Previews and sound are switched by one option: without it no thumbnail factory is set and
  // sound is disabled.
  if (options.previews_and_sound) {
    devices.thumbnails = media::mutter_thumbnail_factory(session);
  } else {
    devices.sound.enabled = false;
  }
  devices.inputs = [session]() -> std::unique_ptr<input::InputInjector> {
    return input::make_mutter_input_injector(input::MutterInjectorOptions{session, {}});
  };
  // The compositor's screen cast that stops for good: as one that it refused at the start.
  devices.capture_failed = capture_failure_teller(options.capture_failure, ShareProblem::capture_refused, "GNOME");
  // Stays empty when the option is off, so the start receives no clipboard factory.
  std::optional<transport::ClipboardFactory> clipboard;
  if (options.clipboard)
    clipboard = clipboard_opener([session] { return clipboard::open_mutter_clipboard(session); });
  // `options` is moved only here, after its last field has been read.
  return start_engine_with(std::move(devices), std::move(clipboard), session, std::move(host), slot,
                           std::move(receive_folder), std::move(options));
}

}  // namespace vq::engine
