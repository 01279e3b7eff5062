// The signalling WebSocket: open and greet a connection, authenticate it with
// an agent token or a device proof, then hand it to one background task that
// the owner reaches only through a SignalHandle.
//
// Every operation runs on the given io_context and reports through its
// completion, called on one of the io_context's threads. None has a time limit
// of its own: a caller that wants one passes it as `limit`, which bounds the
// whole operation (resolution, TCP, TLS, greeting and authentication).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vq-core/device_key.hpp"
#include "vq-core/result.hpp"
#include "vq-signal/signal_error.hpp"
#include "vq-signal/signal_events.hpp"

namespace boost::asio {
class io_context;
}

namespace vq::signal {

using Limit = std::optional<std::chrono::milliseconds>;

// The timers of a running connection; tests shorten them.
struct SignalTimings {
  std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
  std::chrono::milliseconds reauth_retry{std::chrono::seconds(3600)};
  std::chrono::milliseconds reauth_without_token{std::chrono::hours(24 * 365)};
  // How long closing waits for the server's answering Close frame.
  std::chrono::milliseconds close_wait{std::chrono::seconds(2)};
};

namespace detail {
struct ConnectionState;
}

// A greeted connection, used by one task at a time.
class SignalConnection {
 public:
  explicit SignalConnection(std::shared_ptr<detail::ConnectionState> state);
  SignalConnection(SignalConnection&&) noexcept;
  SignalConnection& operator=(SignalConnection&&) noexcept;
  ~SignalConnection();  // drops the connection without a Close frame

  // The seq of the last envelope sent (0 before Hello).
  std::uint64_t sent_seq() const;
  const SharedSeq& last_received_seq() const;
  std::shared_ptr<detail::ConnectionState> release();

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

struct Greeted {
  SignalConnection connection;
  std::uint32_t negotiated_minor = 0;
  std::vector<std::uint8_t> device_challenge;
};

// One outcome of receive_envelope.
struct IncomingPayload {
  std::uint64_t seq = 0;
  std::uint64_t reply_to = 0;
  Payload payload;
};
struct NoPayload {
  std::uint64_t seq = 0;
};
struct ClosedByServer {
  std::optional<std::uint16_t> code;
};
using Incoming = std::variant<IncomingPayload, NoPayload, ClosedByServer, SignalError>;

template <class T>
using Completion = std::function<void(T)>;

struct ConnectParams {
  std::string url;
  sig::ClientKind client_kind = sig::ClientKind::CLIENT_KIND_AGENT;
  std::string client_version;
  std::uint64_t last_received_seq = 0;
  Limit limit;
};

// Checks the URL, opens the WebSocket, sends Hello and judges the first envelope.
void connect_signal(boost::asio::io_context& io, ConnectParams params,
                    Completion<Result<Greeted, SignalError>> done);

// Sends one envelope with the connection's next seq while it is set up.
void send_handshake_envelope(SignalConnection& connection, Payload payload,
                             Completion<Result<void, SignalError>> done);

// Waits for the next envelope, skipping text, ping and pong messages.
void receive_envelope(SignalConnection& connection, Limit limit, Completion<Incoming> done);

// The error for a close before authentication completed.
SignalError close_error_before_auth(std::optional<std::uint16_t> code);

// The error for an ErrorReply during set-up.
SignalError error_reply_to_error(std::int32_t code);

struct AgentToken {
  std::string token;
};
struct DeviceCredential {
  std::string device_id;
  core::DeviceKey key;
};
using SignalCredential = std::variant<AgentToken, DeviceCredential>;

// What the owner holds for one running connection.
struct SignalHandle {
  std::string session_id;
  std::string participant_id;
  OutgoingSender outgoing;
  std::shared_ptr<TokenHolder> token;
  SharedSeq last_received_seq;
  std::uint32_t negotiated_minor = 0;
  ses::Authenticated authenticated;
  EventReceiver events;
};

struct AuthenticateParams {
  std::string url;
  std::string session_id;
  std::string client_version;
  SignalCredential credential;
  std::uint64_t last_received_seq = 0;
  Limit limit;
  SignalTimings timings;
};

// Connects, greets, authenticates and starts the connection's task.
void connect_and_authenticate(boost::asio::io_context& io, AuthenticateParams params,
                              Completion<Result<SignalHandle, SignalError>> done);

// Starts the task on a connection whose owner authenticated it itself.
struct ClientStart {
  bool may_reauthenticate = false;
  std::uint32_t expires_in = 0;
  std::shared_ptr<TokenHolder> token;
  std::shared_ptr<detail::OutgoingQueue> outgoing;
  std::shared_ptr<detail::EventQueue> events;
  SignalTimings timings;
  // A connection of another kind hands its payloads and its end to these instead of the
  // session events (both are called on the connection's thread; `closed` exactly once).
  std::function<void(Payload&&)> deliver;
  std::function<void(std::optional<std::uint16_t>)> closed;
};
void run_signal_client(SignalConnection connection, ClientStart start);

}  // namespace vq::signal
