// What the customer driver talks to, as interfaces: the organization API (code redemption and
// guest sessions), the signalling connection, the session engine, and the devices. The desktop
// app plugs in the real ones (desktop_customer.hpp); tests plug in fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-core/result.hpp"
#include "vq-customer/waits.hpp"
#include "vq-engine/customer_host.hpp"
#include "vq-engine/desktop_engine.hpp"
#include "vq-engine/file_engine.hpp"
#include "vq-engine/signals.hpp"
#include "vq-signal/guest.hpp"
#include "vq-signal/signal_error.hpp"
#include "vq-signal/signal_events.hpp"

namespace vq::customer {

using engine::ParticipantId;
namespace ses = ::velmarquin::session::v1;

// The messages of the driver's command channel, in tag order.
namespace command {
struct SubmitCode {
  std::string code;  // as typed
};
struct Decide {
  ParticipantId participant;
  bool approve = false;
  bool can_view = false;
  bool can_control = false;
  bool operator==(const Decide&) const = default;
};
struct Restrict {
  std::optional<ParticipantId> participant;  // none lifts the restriction
};
struct SendChat {
  std::string client_id;
  std::string text;
};
struct End {};
struct ShareScreen {};
struct ShareAnswer {
  bool someone_asked = false;
};
struct AnswerControl {
  ParticipantId participant;
  std::uint32_t retry_after = 0;  // seconds
  bool allowed = false;
  bool never = false;
};
}  // namespace command

using DriverCommand = std::variant<command::SubmitCode, command::Decide, command::Restrict, command::SendChat,
                                   command::End, command::ShareScreen, command::ShareAnswer, command::AnswerControl>;
using CommandQueue = WakeQueue<DriverCommand>;

// One authenticated signalling connection.
class SignalLink {
 public:
  virtual ~SignalLink() = default;
  // The next event, or none; the connection rings the wakeup it was given when one arrives.
  virtual std::optional<signal::SignalEvent> next_event() = 0;
  // The connection's task has let go of its events: nothing more will come.
  virtual bool events_ended() = 0;
  // Queued in order; dropped once the connection is going away.
  virtual void send(signal::Payload payload) = 0;
  // A normal close after everything queued before it.
  virtual void close() = 0;
  // Roughly how much of what was sent still waits to go out.
  virtual std::size_t queued_bytes() const { return 0; }
  virtual std::uint32_t negotiated_minor() const = 0;
  virtual const ses::Authenticated& authenticated() const = 0;
  // The session token now (the server may have replaced it) and the last sequence received.
  virtual std::string current_token() const = 0;
  virtual std::uint64_t last_received_seq() const = 0;
};

struct ConnectRequest {
  std::string session_id;
  std::string token;
  std::uint64_t last_received_seq = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Connects and authenticates (protocol 1.36, client kind AGENT, the app's client version).
  // Blocks; may throw, which counts as a failed attempt that reached nobody.
  virtual vq::Result<std::unique_ptr<SignalLink>, signal::SignalError> connect(const ConnectRequest& request,
                                                                              std::shared_ptr<Wakeup> wakeup) = 0;
};

class OrganizationApi {
 public:
  virtual ~OrganizationApi() = default;
  // Both block and may throw (a worker that failed).
  virtual vq::Result<signal::RedeemedSession, signal::SignalError> redeem_code(std::string_view code) = 0;
  virtual vq::Result<signal::GuestSession, signal::SignalError> create_guest_session() = 0;
};

// Where the message loop's output for the engine goes. The desktop app's engine takes it; an
// owner without an engine (or whose engine runs elsewhere) passes it on its own way.
class LoopSink {
 public:
  virtual ~LoopSink() = default;
  virtual void forward_signal(const ParticipantId& from, const ses::Signal& signal) = 0;
  virtual void forward_ice_servers(const std::vector<ses::IceServer>& servers) = 0;
  // Consent, grants or the snapshot changed: permissions are to be read again.
  virtual void state_changed() = 0;
};

// One session's running engine (transport, media and the other engine threads).
class SessionEngine : public LoopSink {
 public:
  // Clears the media thread's restart bookkeeping and renegotiates every peer.
  virtual void restart_peers() = 0;
  // The engine's signals for the technicians; rings the wakeup given at the start.
  virtual WakeQueue<engine::OutgoingSignal>& outgoing() = 0;
  // The file engine's command sender, when the session has one ("vq-files" runs).
  virtual std::optional<transport::Sender<engine::FileCommand>> file_commands() { return std::nullopt; }
  // Stops and joins everything, in the fixed order (previews, sound, the media thread's
  // shutdown, the transport's threads, files). Called once.
  virtual void shut_down() = 0;
};

struct EngineStart {
  std::shared_ptr<engine::CustomerHost> host;
  bool guest = false;
  bool final_flag = false;  // a guest session or a personal account's session
  std::optional<std::filesystem::path> file_storage;
  std::shared_ptr<Wakeup> wakeup;
  // Told on an engine thread when the screen's capture fails during the session (why) and when
  // its picture is back (none).
  std::function<void(const std::optional<engine::ShareFailure>&)> capture_failure;
};

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // Or why nothing can be shared: the session then goes on with signalling only, and says so.
  virtual vq::Result<std::unique_ptr<SessionEngine>, engine::ShareFailure> start(const EngineStart& start) = 0;
};

// The device operations the session needs beyond the engine's own.
struct DeviceHooks {
  // The number of displays, 0 when they cannot be listed.
  std::function<std::uint32_t()> display_count;
  // Where received files go; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> received_file_storage;
};

// What the driver runs sessions with.
struct DriverServices {
  std::shared_ptr<OrganizationApi> api;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<EngineFactory> engines;  // none: sessions run with signalling only
  DeviceHooks hooks;
};

}  // namespace vq::customer
