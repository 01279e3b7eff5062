/*
 * Turns a set of ready-made media devices into a running engine: it builds the session engine,
 * fills in the transport's config, starts the transport's threads and, given a receive folder, the
 * file thread. The order matters, since the file channels are made against the config before it is
 * handed over, while the file thread needs the threads that have already started. A failed
 * transport start gives no engine; a failed file thread only leaves `files` empty.
 */
#include "engine_start.hpp"

#include <chrono>
#include <utility>

#include "vq-encode/encoders.hpp"
#include "vq-engine/file_thread.hpp"

namespace vq::engine {

std::function<void(const std::optional<std::string>&)> capture_failure_teller(
    std::function<void(const std::optional<ShareFailure>&)> tell, ShareProblem problem, std::string desktop) {
  if (!tell) return {};
  // The closure owns both `tell` and `desktop`, so it can outlive this call; `desktop` is copied
  // into each failure because the closure may be called again.
  return [tell = std::move(tell), problem, desktop = std::move(desktop)](const std::optional<std::string>& why) {
    if (why)
      tell(ShareFailure{problem, desktop, *why});
    else
      tell(std::nullopt);
  };
}

std::optional<X11Engine> start_engine_with(MediaDevices devices, std::optional<transport::ClipboardFactory> clipboard,
                                           std::shared_ptr<void> backend, std::shared_ptr<SessionHost> host,
                                           TransportSlot& slot, std::unique_ptr<core::ReceiveFolder> receive_folder,
                                           X11EngineOptions options) {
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
  auto started = transport::start_session_threads(host, std::move(config), std::move(clipboard), engine.bodies);
  // Emptied whether or not the start succeeded, so this local keeps no hold on the bodies.
  engine.bodies = {};
  if (!started.ok()) return std::nullopt;
  auto threads = std::make_unique<transport::SessionThreads>(std::move(started.value()));
  // Reached only after a successful start, so a failed one leaves the slot as it was.
  slot.fill(threads->commands[0]);
  std::optional<transport::Sender<FileCommand>> files;
  if (file_channels) {
    auto running = start_files_thread(*threads, std::move(*file_channels), std::move(host), std::move(receive_folder),
                                      std::make_shared<FileCounters>());
    if (running.ok()) files = std::move(file_commands);  // else the session has no file transfer
  }
  // Read before the return, because the braces are evaluated left to right and `threads` has been
  // moved from by the time the second member is set.
  auto media = threads->media;
  return X11Engine{std::move(threads), std::move(media), std::move(engine.shared), std::move(engine.signals),
                   std::move(files), std::move(backend)};
}

}  // namespace vq::engine
