// Starting a live session: the transport's threads and the session engine's threads "vq-clipboard",
// "vq-input" and "vq-media". The engine's thread bodies are handed in by the session engine; the
// transport only creates their channels, starts them in order and hands the host what it keeps.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vq-transport/transport.hpp"

namespace vq::transport {

// The session engine's interface to its host program. The transport calls none of it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual void set_check_code(const std::string& peer, const std::optional<std::string>& code) = 0;
};

// Clipboard image conversion, made on the clipboard thread by the host's factory.
class ClipboardImages {
 public:
  virtual ~ClipboardImages() = default;
};
using ClipboardFactory = std::function<std::unique_ptr<ClipboardImages>()>;

// The session's shared context.
struct SessionShared {
  explicit SessionShared(Instant start) : started(start) {}
  const Instant started;
  void set_stats(std::shared_ptr<TransportStats> s) {
    std::call_once(stats_once_, [&] { stats_ = std::move(s); });
  }
  std::shared_ptr<TransportStats> stats() const { return stats_; }
  std::atomic<std::uint64_t> screen_bitrate{0};
  std::atomic<std::uint64_t> window_bitrate{0};

 private:
  std::once_flag stats_once_;
  std::shared_ptr<TransportStats> stats_;
};

// A request of the session engine's own kind; the transport only carries it to the media thread.
class EngineRequest {
 public:
  virtual ~EngineRequest() = default;
};

namespace media_request {
struct Stop {};
struct SetIceServers { std::vector<IceServer> servers; };
struct SetLocalAddresses { std::vector<IpAddress> addresses; };
struct Engine { std::shared_ptr<const EngineRequest> request; };
}  // namespace media_request
using MediaRequest = std::variant<media_request::Stop, media_request::SetIceServers, media_request::SetLocalAddresses,
                                  media_request::Engine>;

struct MediaLoopArgs {
  TransportHandle transport;  // the media loop owns it and shuts the transport down at its end
  Receiver<TransportEvent> events;
  Receiver<MediaRequest> requests;
  std::shared_ptr<SessionHost> host;
  std::shared_ptr<SessionShared> shared;
};
struct InputThreadArgs {
  Sender<DriverInput> commands;
  Sender<MediaRequest> media;
  Receiver<InputInbox> inbox;
  std::shared_ptr<SessionHost> host;
  std::shared_ptr<SessionShared> shared;
};
struct ClipboardThreadArgs {
  Sender<DriverInput> commands;
  Receiver<ClipboardInbox> inbox;
  ClipboardFactory factory;
  std::shared_ptr<SessionHost> host;
  std::shared_ptr<SessionShared> shared;
};

// The bodies of the engine's threads. The session engine supplies its own; `basic_engine` gives
// the least that runs a transport: the media loop hands check codes to the host, forwards the
// host's requests and stops on request; the input and clipboard threads drain their inboxes.
struct EngineBodies {
  std::function<void(MediaLoopArgs)> media;
  std::function<void(InputThreadArgs)> input;
  std::function<void(ClipboardThreadArgs)> clipboard;
};
EngineBodies basic_engine();

struct SessionThreads {
  SessionThreads() = default;
  SessionThreads(SessionThreads&&) noexcept = default;
  SessionThreads& operator=(SessionThreads&&) noexcept = delete;
  ~SessionThreads();

  Sender<MediaRequest> media;
  std::array<Sender<DriverInput>, 4> commands;
  std::shared_ptr<std::atomic<bool>> stop1, stop2;
  std::shared_ptr<SessionShared> shared;
  std::optional<std::thread> media_thread, input_thread, clipboard_thread;
  std::array<std::optional<std::thread>, 3> slots;  // the host's own threads (1, 2, 3)
};

Result<SessionThreads, std::error_code> start_session_threads(std::shared_ptr<SessionHost> host,
                                                              TransportConfig config,
                                                              std::optional<ClipboardFactory> clipboard,
                                                              EngineBodies engine);

}  // namespace vq::transport
