/*
 * Signs a device in over the signaling connection and delivers what the server sends afterwards as
 * device events. prove_device() connects, signs the challenge from the greeting, sends the proof
 * and waits for one answer. If that is DeviceOnline, the connection passes to the signal client,
 * whose callbacks fill a DeviceEventQueue that the caller reads. The queue is guarded by a mutex
 * and can be polled, waited on or watched through a notify callback.
 */
#include "vq-signal/device_client.hpp"

#include "vq-signal/device_auth.hpp"

namespace vq::signal {

// Moves the content out of the payload on a match. Other payload types give nullopt, and the
// deliver callback in answered() then drops them.
std::optional<DeviceEvent> payload_to_device_event(Payload&& payload) {
  if (auto* p = std::get_if<ses::SessionRequest>(&payload)) return device_event::SessionRequest{std::move(*p)};
  if (auto* p = std::get_if<ses::SignedWake>(&payload)) return device_event::SignedWake{std::move(*p)};
  if (auto* p = std::get_if<sig::ErrorReply>(&payload))
    return device_event::ErrorReply{p->code.value, std::move(p->message)};
  if (auto* p = std::get_if<ses::DeviceOnline>(&payload)) return device_event::DeviceOnline{std::move(*p)};
  return std::nullopt;
}

void DeviceEventQueue::push(DeviceEvent event) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Events arriving after end() are discarded, so nothing can follow the final Closed event.
    if (ended_) return;
    items_.push_back(std::move(event));
    notify = notify_;
  }
  cv_.notify_all();
  // Called on a copy and outside the lock, so the callback may itself call try_next() or
  // set_notify() without deadlocking.
  if (notify) notify();
}

void DeviceEventQueue::end() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Events already queued stay readable; only new ones are refused.
    ended_ = true;
    notify = notify_;
  }
  cv_.notify_all();
  if (notify) notify();
}

std::optional<DeviceEvent> DeviceEventQueue::try_next() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

// Returns early when an event arrives or the queue ends. Empty means either timeout or end, and
// ended() tells which.
std::optional<DeviceEvent> DeviceEventQueue::next_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return !items_.empty() || ended_; });
  if (items_.empty()) return std::nullopt;
  auto ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

bool DeviceEventQueue::ended() const {
  std::lock_guard lock(mu_);
  // Stays false while events remain, so a reader looping on it does not lose the last ones.
  return ended_ && items_.empty();
}

void DeviceEventQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  // Events already queued do not trigger the new callback, and a push() that has copied the old
  // one may still call it after this returns.
  notify_ = std::move(notify);
}

// The id placed in the proof is the one that was signed with the challenge; they must agree for
// the signature to verify.
ses::DeviceProof build_device_proof(std::span<const std::uint8_t> challenge, const std::string& device_id,
                                    const core::DeviceKey& key) {
  ses::DeviceProof proof;
  proof.device_id = device_id;
  const auto signature = sign_ed25519(key, device_auth_message(challenge, device_id));
  proof.signature.assign(signature.begin(), signature.end());
  return proof;
}

// Explains why an answer was not DeviceOnline. Close codes 4403 and 4401 get their own errors, an
// error reply is translated from its code, and the rest becomes a protocol error.
SignalError device_proof_answer_error(const Incoming& incoming) {
  if (const auto* failure = std::get_if<SignalError>(&incoming)) return *failure;
  if (const auto* closed = std::get_if<ClosedByServer>(&incoming)) {
    if (closed->code == 4403) return SignalError::removed();
    if (closed->code == 4401) return SignalError::unauthenticated();
    return SignalError::protocol(protocol_text::expected_device_online);
  }
  if (const auto* p = std::get_if<IncomingPayload>(&incoming)) {
    if (const auto* reply = std::get_if<sig::ErrorReply>(&p->payload)) return error_reply_to_error(reply->code.value);
  }
  return SignalError::protocol(protocol_text::expected_device_online);
}

namespace {

// State of one sign-in attempt, kept alive by the callbacks that capture it. connection is empty
// until the greeting arrives and is reset when the attempt fails or the client takes over.
struct ProveRun {
  ProveDeviceParams params;
  Completion<Result<DeviceSignIn, SignalError>> done;
  std::optional<SignalConnection> connection;
  std::uint32_t minor = 0;
};

void answered(const std::shared_ptr<ProveRun>& run, Incoming incoming) {
  auto* p = std::get_if<IncomingPayload>(&incoming);
  auto* online = p ? std::get_if<ses::DeviceOnline>(&p->payload) : nullptr;
  if (online == nullptr) {
    const auto error = device_proof_answer_error(incoming);
    run->connection.reset();
    run->done(err(error));
    return;
  }
  auto outgoing = std::make_shared<detail::OutgoingQueue>();
  auto events = std::make_shared<DeviceEventQueue>();
  ClientStart start;
  // The holder below is created without a token, and this client is told not to authenticate again
  // by itself.
  start.may_reauthenticate = false;
  start.token = std::make_shared<TokenHolder>();
  start.outgoing = outgoing;
  start.events = std::make_shared<detail::EventQueue>();
  start.timings = run->params.timings;
  start.deliver = [events](Payload&& payload) {
    if (auto ev = payload_to_device_event(std::move(payload))) events->push(std::move(*ev));
  };
  start.closed = [events](std::optional<std::uint16_t> code) {
    // Closed must be pushed before end(), since the queue refuses events afterwards.
    events->push(device_event::Closed{code});
    events->end();
  };
  DeviceSignIn signed_in{DeviceConnection{OutgoingSender(outgoing), events, run->minor}, std::move(*online)};
  run_signal_client(std::move(*run->connection), std::move(start));
  // Moving from the value leaves the optional engaged, so it is emptied explicitly before the
  // caller is told.
  run->connection.reset();
  run->done(std::move(signed_in));
}

}  // namespace

void prove_device(boost::asio::io_context& io, ProveDeviceParams params,
                  Completion<Result<DeviceSignIn, SignalError>> done) {
  auto run = std::make_shared<ProveRun>(ProveRun{std::move(params), std::move(done), std::nullopt, 0});
  // Reads from run->params because params was moved into run above. The limit is used here and
  // again for the answer, so it applies to each wait separately.
  ConnectParams connect{run->params.url, sig::ClientKind::CLIENT_KIND_DEVICE, run->params.client_version, 0,
                        run->params.limit};
  connect_signal(io, std::move(connect), [run](Result<Greeted, SignalError> greeted) {
    if (!greeted.ok()) {
      run->done(err(std::move(greeted).error()));
      return;
    }
    run->minor = greeted->negotiated_minor;
    run->connection.emplace(std::move(greeted->connection));
    // Without a challenge there is nothing to sign, so the attempt ends here.
    if (greeted->device_challenge.empty()) {
      run->connection.reset();
      run->done(err(SignalError::protocol(protocol_text::no_device_challenge)));
      return;
    }
    // Naming a session needs negotiated minor 14 or higher. A sign-in without one also proceeds on
    // lower minors.
    if (!run->params.in_session_id.empty() && run->minor < 14) {
      run->connection.reset();
      run->done(err(SignalError::unsupported_version()));
      return;
    }
    auto proof = build_device_proof(greeted->device_challenge, run->params.device_id, run->params.key);
    proof.in_session_id = run->params.in_session_id;
    // Serves only to build the payload, which is then moved into the send call.
    sig::Envelope holder;
    auto& auth = holder.set_authenticate();
    auth.credential.emplace<ses::DeviceProof>(std::move(proof));
    auth.last_received_seq = 0;
    send_handshake_envelope(*run->connection, std::move(holder.payload), [run](Result<void, SignalError> sent) {
      if (!sent.ok()) {
        run->connection.reset();
        run->done(err(std::move(sent).error()));
        return;
      }
      // A single receive decides the attempt: anything but DeviceOnline, including an envelope
      // without payload, ends it with an error.
      receive_envelope(*run->connection, run->params.limit, [run](Incoming incoming) {
        // Envelopes without payload are skipped.
        if (std::holds_alternative<NoPayload>(incoming)) incoming = SignalError::protocol(protocol_text::expected_device_online);
        answered(run, std::move(incoming));
      });
    });
  });
}

}  // namespace vq::signal
