// Starting the session engine on an X display for any session host: the transport's threads,
// "vq-media" with its devices on that display, and "vq-files" when the caller gives a receive
// folder. The desktop app passes a folder of this computer; a program that stores received files
// elsewhere passes its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-core/receive_folder.hpp"
#include "vq-engine/feature_control.hpp"
#include "vq-engine/file_engine.hpp"
#include "vq-engine/injection_stamp.hpp"
#include "vq-engine/share_failure.hpp"
#include "vq-engine/signals.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine {

struct EngineShared;

struct X11EngineOptions {
  std::string display_name;  // the X display; empty: $DISPLAY
  // Only for tests and the headless front: the transport's local addresses.
  std::optional<std::vector<transport::IpAddress>> local_addresses;
  std::optional<std::string> turn_extra_ca_file;
  // The link's bitrate before any estimate.
  std::uint32_t initial_bitrate = 2'000'000;
  bool relay_only = false;  // a guest session or a personal account's session
  bool clipboard = true;    // false: the session gets no clipboard (a guest session)
  // false: no display previews and no sound (a guest session): nothing of the computer's other
  // displays or its sound reaches the peers, whoever asks.
  bool previews_and_sound = true;
  // Where the input thread notes when it injects a technician's input (see InjectionStamp), for
  // a host that tells its person's own input from injected input; none: nowhere.
  std::shared_ptr<InjectionStamp> injections;
  // Told on the media thread when the screen's capture fails while the session runs (why, as a
  // capture that cannot start is told) and when the picture comes back (none).
  std::function<void(const std::optional<ShareFailure>&)> capture_failure;
};

// A running engine; its owner stops it by dropping `media` and `files`, then `threads`.
struct X11Engine {
  std::unique_ptr<transport::SessionThreads> threads;
  transport::Sender<transport::MediaRequest> media;  // the media thread's commands
  std::shared_ptr<EngineShared> shared;
  transport::Receiver<OutgoingSignal> signals;  // what the media thread sends to the peers
  // The file engine's commands; none when the session has no file transfer (no receive folder,
  // or "vq-files" could not start).
  std::optional<transport::Sender<FileCommand>> files;
  // What the desktop's devices share and must outlive them (a compositor's remote-desktop
  // session); none on X11.
  std::shared_ptr<void> backend;
};

// Starts the engine for `host` and fills `slot` with the transport's first command sender. None
// when the transport could not start. Without `receive_folder` files are not received.
std::optional<X11Engine> start_x11_engine(std::shared_ptr<SessionHost> host, TransportSlot& slot,
                                          std::unique_ptr<core::ReceiveFolder> receive_folder,
                                          X11EngineOptions options);

}  // namespace vq::engine
