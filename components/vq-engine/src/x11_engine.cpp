#include "vq-engine/x11_engine.hpp"

#include <chrono>
#include <utility>

#include "vq-capture/x11_capture.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-engine/clipboard_sync.hpp"
#include "vq-engine/file_thread.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-engine/window_tracks.hpp"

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
    return media::x11_capture_factory(capture_options);
  });
  if (options.previews_and_sound) {
    devices.thumbnails = media::x11_thumbnail_factory(options.display_name);
  } else {
    devices.sound.enabled = false;
  }
  devices.encoders = [](media::ScreenCapture& capture, const media::EncoderSettings& settings) {
    return media::encoder_factory(capture, settings);
  };
  devices.injections = std::move(options.injections);
  auto engine = make_session_engine(std::move(devices));
  transport::TransportConfig config;
  config.local_addresses = std::move(options.local_addresses);
  config.turn_extra_ca_file = std::move(options.turn_extra_ca_file);
  config.relay_restart_after = std::chrono::seconds(21600);
  config.initial_bitrate = options.initial_bitrate;
  config.relay_only = options.relay_only;
  // Files come in only with a place to store them.
  transport::Sender<FileCommand> file_commands;
  std::optional<FilesChannels> file_channels;
  if (receive_folder) file_channels = make_files_channels(config, file_commands);
  std::optional<transport::ClipboardFactory> clipboard;
  if (options.clipboard) clipboard = x11_clipboard_opener(options.display_name);
  auto started = transport::start_session_threads(host, std::move(config), std::move(clipboard), engine.bodies);
  engine.bodies = {};
  if (!started.ok()) return std::nullopt;
  auto threads = std::make_unique<transport::SessionThreads>(std::move(started.value()));
  slot.fill(threads->commands[0]);
  std::optional<transport::Sender<FileCommand>> files;
  if (file_channels) {
    auto running = start_files_thread(*threads, std::move(*file_channels), std::move(host), std::move(receive_folder),
                                      std::make_shared<FileCounters>());
    if (running.ok()) files = std::move(file_commands);  // else the session has no file transfer
  }
  auto media = threads->media;
  return X11Engine{std::move(threads), std::move(media), std::move(engine.shared), std::move(engine.signals),
                   std::move(files)};
}

}  // namespace vq::engine
