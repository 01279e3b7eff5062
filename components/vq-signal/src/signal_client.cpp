/*
 * Opens a WebSocket link, greets the server, authenticates and then keeps the connection running.
 * open_co prepares the state, greet_co connects and exchanges the hello messages, and
 * authenticate_co proves the identity and starts a ClientTask. A caller can also take the steps
 * one by one with connect_signal, send_handshake_envelope, receive_envelope and run_signal_client,
 * in that order. Work on one connection runs on its strand, which is why most of its state needs
 * no lock; the outgoing queue, filled from outside, has a mutex. Results go to completion
 * callbacks, which run on the strand too.
 */
#include "vq-signal/signal_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "vq-proto/constants.hpp"
#include "vq-proto/envelope_codec.hpp"
#include "vq-signal/device_auth.hpp"
#include "vq-signal/endpoint.hpp"
#include "ws_link.hpp"

namespace vq::signal {

namespace detail {

// Shared by the handshake steps and the running task, so the sequence numbers carry on from one to
// the other. Coroutines and handlers hold it by shared_ptr, which keeps the link alive until the
// last of them ends.
struct ConnectionState {
  ConnectionState(Strand s, SharedSeq last) : strand(std::move(s)), last_received(std::move(last)) {}
  Strand strand;
  std::unique_ptr<WsLink> link;
  // Raised before use, so the first envelope goes out with seq 1.
  std::uint64_t sent_seq = 0;
  // Shared with the SignalHandle as an atomic, so its owner can read the number while the
  // connection runs.
  SharedSeq last_received;
};

namespace {

using Clock = std::chrono::steady_clock;
// Makes an awaited operation return its error code as a value; a cancelled timer wait is ordinary
// here and must not throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bounds an operation: when the limit passes first, the link is dropped so
// that whatever waits on it fails at once.
class Watchdog {
 public:
  // The handler owns shares of state and of the flag, so it does not touch the Watchdog, which may
  // be gone when it runs.
  Watchdog(const std::shared_ptr<ConnectionState>& state, Limit limit)
      : timer_(state->strand), fired_(std::make_shared<bool>(false)) {
    // Without a limit the timer is not started and fired() stays false.
    if (!limit) return;
    timer_.expires_after(*limit);
    timer_.async_wait([state, fired = fired_](boost::system::error_code ec) {
      // An error code here means the wait was cancelled, normally by the destructor because the
      // guarded operation ended in time.
      if (ec) return;
      *fired = true;
      if (state->link) state->link->drop();
    });
  }
  ~Watchdog() { timer_.cancel(); }
  // Dropping the link surfaces as an ordinary read or write failure; callers ask this afterwards
  // to report a timeout instead.
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

SignalError timed_out() { return SignalError::transport("timed out"); }

// Takes c by reference, so the awaiting caller must keep the state alive. The number is used up
// even when the write fails.
asio::awaitable<Result<void, SignalError>> send_envelope_co(ConnectionState& c, Payload payload) {
  sig::Envelope envelope;
  envelope.seq = ++c.sent_seq;
  envelope.reply_to = 0;
  envelope.payload = std::move(payload);
  const auto bytes = sig::encode_envelope(envelope);
  if (auto failure = co_await c.link->write(bytes)) co_return err(SignalError::transport(*failure));
  co_return Result<void, SignalError>{};
}

// Reads until there is one decoded envelope or a reason to stop. Frames of kind other are skipped,
// and an end without a close frame is reported as a close without a code.
asio::awaitable<Incoming> receive_co(ConnectionState& c) {
  for (;;) {
    auto r = co_await c.link->read();
    switch (r.kind) {
      case ReadOutcome::Kind::binary: {
        auto decoded = sig::decode_envelope(r.bytes);
        if (!decoded.ok()) co_return SignalError::protocol(protocol_text::malformed_envelope);
        auto& env = *decoded;
        // An envelope with seq 0 leaves the counter alone; any other number is recorded before the
        // payload is handed on.
        if (env.seq != 0) raise_last_received(*c.last_received, env.seq);
        if (env.payload.index() == 0) co_return NoPayload{env.seq};
        co_return IncomingPayload{env.seq, env.reply_to, std::move(env.payload)};
      }
      case ReadOutcome::Kind::other: continue;
      case ReadOutcome::Kind::closed: co_return ClosedByServer{r.close_code};
      case ReadOutcome::Kind::eof: co_return ClosedByServer{std::nullopt};
      case ReadOutcome::Kind::failed: co_return SignalError::transport(r.error);
    }
  }
}

struct GreetResult {
  std::uint32_t minor = 0;
  std::vector<std::uint8_t> challenge;
};

// Checks the URL and creates the link, but does not connect; greet_co does that. The counter
// starts at the caller's last_received_seq, so it continues from an earlier connection.
asio::awaitable<Result<std::shared_ptr<ConnectionState>, SignalError>> open_co(
    const Strand& strand, const std::string& url, std::uint64_t last_received_seq) {
  auto verdict = check_endpoint_url(url);
  if (!verdict.ok()) co_return err(verdict.error());
  auto parts = parse_ws_url(url, *verdict);
  if (!parts) co_return err(SignalError::transport("invalid URL"));
  auto state = std::make_shared<ConnectionState>(
      strand, std::make_shared<std::atomic<std::uint64_t>>(last_received_seq));
  std::string error;
  state->link = make_ws_link(strand, *verdict, error);
  if (!state->link) co_return err(SignalError::transport(error));
  co_return state;
}

asio::awaitable<Result<GreetResult, SignalError>> greet_co(ConnectionState& c, const std::string& url,
                                                           sig::ClientKind kind, const std::string& version) {
  // open_co has already checked and parsed the same URL, which is why parts is dereferenced below
  // without a test. greet_co must therefore follow a successful open_co.
  auto parts = parse_ws_url(url, check_endpoint_url(url).value_or(false));
  if (auto failure = co_await c.link->open(*parts)) co_return err(SignalError::transport(*failure));

  sig::Envelope hello_holder;
  auto& hello = hello_holder.set_hello();
  hello.protocol_version = ::velmarquin::common::v1::ProtocolVersion{constants::kProtocolMajor,
                                                                      constants::kProtocolMinor};
  hello.client_kind = kind;
  hello.client_version = version;
  auto sent = co_await send_envelope_co(c, std::move(hello_holder.payload));
  if (!sent.ok()) co_return err(std::move(sent).error());

  // Only the first envelope counts: it has to be the HelloAck. An ErrorReply is translated into
  // its error, and anything else ends the greeting.
  auto incoming = co_await receive_co(c);
  if (auto* p = std::get_if<IncomingPayload>(&incoming)) {
    if (auto* ack = std::get_if<sig::HelloAck>(&p->payload)) {
      GreetResult out;
      // An ack without a negotiated version counts as minor 0.
      out.minor = ack->negotiated ? ack->negotiated->minor : 0;
      out.challenge = std::move(ack->device_challenge);
      co_return out;
    }
    if (auto* reply = std::get_if<sig::ErrorReply>(&p->payload)) co_return err(error_reply_to_error(reply->code.value));
    co_return err(SignalError::protocol(protocol_text::expected_hello_ack));
  }
  if (std::holds_alternative<NoPayload>(incoming))
    co_return err(SignalError::protocol(protocol_text::expected_hello_ack));
  if (auto* closed = std::get_if<ClosedByServer>(&incoming)) co_return err(close_error_before_auth(closed->code));
  // receive_co returns one of four kinds and three are dealt with above, so this get cannot throw.
  co_return err(std::get<SignalError>(std::move(incoming)));
}

Strand new_strand(asio::io_context& io) { return asio::make_strand(io); }

}  // namespace

// ---- the task of a running connection ----

class ClientTask : public std::enable_shared_from_this<ClientTask> {
 public:
  // run and reader share the fields of this class without a lock because both run on the strand.
  // The random generator only picks where run begins its checks.
  ClientTask(std::shared_ptr<ConnectionState> c, ClientStart s)
      : conn_(std::move(c)), start_(std::move(s)), wake_(conn_->strand), rng_(std::random_device{}()) {}

  // Needs a task already owned by a shared_ptr, because shared_from_this throws otherwise.
  void start() {
    auto self = shared_from_this();
    std::weak_ptr<ClientTask> weak = self;
    {
      std::lock_guard lock(start_.outgoing->mu);
      // Senders may call this from other threads, so it only posts the cancel to the strand. The
      // pointer is weak because the task owns the queue and the queue owns this function; a strong
      // one would keep both alive in a circle. Items queued earlier are found on run's first pass.
      start_.outgoing->wake = [weak, strand = conn_->strand] {
        if (auto task = weak.lock()) asio::post(strand, [task] { task->wake_.cancel(); });
      };
    }
    // Restarts the idle count straight from the link, without waiting for run to take the frame
    // from the inbox. It is weak for the same reason as above.
    conn_->link->on_frame = [weak] {
      if (auto task = weak.lock()) task->idle_ref_ = Clock::now();
    };
    // The coroutine holds self, which keeps the task alive after run_signal_client has let go of
    // it.
    asio::co_spawn(conn_->strand, [self]() -> asio::awaitable<void> { co_await self->run(); }, asio::detached);
  }

 private:
  // Renews at half the lifetime: 3600 gives 1800 s. The lower bound of 1 s covers 0 and 1, which
  // would otherwise give a deadline that has already passed.
  static std::chrono::milliseconds half_of(std::uint32_t expires_in) {
    return std::chrono::seconds(std::max<std::uint32_t>(1, expires_in / 2));
  }

  // Reading has its own coroutine so that run can wait for frames, outgoing items and deadlines at
  // once through a single timer.
  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    while (!ended_) {
      auto r = co_await conn_->link->read();
      // A closed, ended or failed link gives no more frames, so the loop stops after passing on
      // that last result.
      const bool last = r.kind != ReadOutcome::Kind::binary && r.kind != ReadOutcome::Kind::other;
      inbox_.push_back(std::move(r));
      wake_.cancel();
      if (last) break;
    }
  }

  asio::awaitable<void> run() {
    const auto now = Clock::now();
    reauth_deadline_ = now + (start_.may_reauthenticate ? half_of(start_.expires_in)
                                                         : start_.timings.reauth_without_token);
    idle_ref_ = now;
    auto self = shared_from_this();
    asio::co_spawn(conn_->strand, [self]() -> asio::awaitable<void> { co_await self->reader(); },
                   asio::detached);

    while (!ended_) {
      // Each pass handles at most one event and starts at a random source, so a busy one cannot
      // starve the others. Starting at 2, the order is idle, inbox, outgoing, reauthentication.
      const int first = static_cast<int>(rng_() % 4);
      bool handled = false;
      for (int k = 0; k < 4 && !handled && !ended_; ++k) {
        switch ((first + k) % 4) {
          case 0: handled = co_await on_outgoing(); break;
          case 1: handled = co_await on_reauth_deadline(); break;
          case 2: handled = on_idle(); break;
          case 3: handled = on_inbox(); break;
        }
      }
      if (handled || ended_) continue;
      // Sleeps until the nearer deadline. A sender's cancel is posted to the strand and cannot run
      // before this coroutine has suspended, so an item queued just after the checks still ends
      // the wait.
      wake_.expires_at(std::min(reauth_deadline_, idle_ref_ + start_.timings.idle_limit));
      // Expiry and cancellation are treated alike: the loop goes round and checks the sources
      // again.
      co_await wake_.async_wait(use_tuple);
    }
  }

  asio::awaitable<bool> on_outgoing() {
    SignalOutgoing item;
    bool close = false;
    {
      // Held only while one item is taken. The block ends before anything is awaited, so senders
      // do not wait for a network write.
      std::lock_guard lock(start_.outgoing->mu);
      if (!start_.outgoing->items.empty()) {
        item = start_.outgoing->take_front();
        // An empty item is a request to close. It has its place in the queue, so items put in
        // before it are sent first.
        close = !item.has_value();
      } else if (start_.outgoing->senders_gone) {
        close = true;
      } else {
        co_return false;
      }
    }
    if (close) {
      // The owner learns of the end at once; the Close frame goes out and the
      // server's answer is awaited for a short while only, then the TCP
      // connection is closed.
      end(std::uint16_t{1000}, /*drop=*/false);
      // Still needs the link, which is why end was told not to drop it.
      co_await conn_->link->close_without_code(start_.timings.close_wait);
      co_return true;
    }
    auto sent = co_await send_bounded(std::move(*item));
    // A failed write ends the connection without a close code.
    if (!sent.ok()) end(std::nullopt);
    co_return true;
  }

  // A server that stops reading would hold a write, and with it the whole
  // task, for ever; a write still pending after the idle limit ends the
  // connection like silence does.
  asio::awaitable<Result<void, SignalError>> send_bounded(Payload payload) {
    // Lives until the write is finished; its destructor then stops the timer.
    Watchdog dog(conn_, start_.timings.idle_limit);
    co_return co_await send_envelope_co(*conn_, std::move(payload));
  }

  asio::awaitable<bool> on_reauth_deadline() {
    if (Clock::now() < reauth_deadline_) co_return false;
    sig::Envelope holder;
    // Alternative 2 is the one authenticate_co fills with the agent token. The token is read at
    // this moment, so a renewed one is used.
    holder.set_reauthenticate().credential.emplace<2>(start_.token->get());
    auto sent = co_await send_bounded(std::move(holder.payload));
    if (!sent.ok()) {
      end(std::nullopt);
      co_return true;
    }
    // A deadline for trying again. The server's answer replaces it in on_inbox; without an answer
    // the request is repeated when it passes.
    reauth_deadline_ = Clock::now() + start_.timings.reauth_retry;
    co_return true;
  }

  // Measures from idle_ref_, which on_frame and on_inbox move forward, so only received traffic
  // counts and sending does not.
  bool on_idle() {
    if (Clock::now() < idle_ref_ + start_.timings.idle_limit) return false;
    end(std::nullopt);
    return true;
  }

  bool on_inbox() {
    if (inbox_.empty()) return false;
    auto r = std::move(inbox_.front());
    inbox_.pop_front();
    // Taking any result from the inbox counts as activity, before its kind is looked at.
    idle_ref_ = Clock::now();
    switch (r.kind) {
      case ReadOutcome::Kind::binary: {
        auto decoded = sig::decode_envelope(r.bytes);
        if (!decoded.ok()) {
          end(std::nullopt);
          return true;
        }
        auto& env = *decoded;
        if (env.seq != 0) raise_last_received(*conn_->last_received, env.seq);
        // The answer to a reauthentication is used up here and not passed on. When
        // may_reauthenticate is false it is treated like any other payload.
        if (auto* re = env.reauthenticated(); re && start_.may_reauthenticate) {
          // An empty token in the answer keeps the current one, while the deadline is renewed
          // either way.
          if (!re->agent_token.empty()) start_.token->set(std::move(re->agent_token));
          reauth_deadline_ = Clock::now() + half_of(re->expires_in);
          return true;
        }
        if (env.payload.index() == 0) return true;
        // With a deliver function set, the raw payload goes there and the event queue is bypassed.
        if (start_.deliver) {
          start_.deliver(std::move(env.payload));
          return true;
        }
        // Payloads that have no matching event are dropped.
        if (auto ev = payload_to_signal_event(std::move(env.payload)))
          (void)push_signal_event(*start_.events, std::move(*ev));
        return true;
      }
      case ReadOutcome::Kind::other: return true;
      case ReadOutcome::Kind::closed: end(r.close_code); return true;
      case ReadOutcome::Kind::eof:
      case ReadOutcome::Kind::failed: end(std::nullopt); return true;
    }
    return true;
  }

  // The first call decides the reported code, and later ones do nothing. The owner is told first,
  // then the outgoing queue is shut, and the link is dropped last unless the caller still needs it
  // for a clean close.
  void end(std::optional<std::uint16_t> code, bool drop = true) {
    if (ended_) return;
    ended_ = true;
    if (start_.closed) {
      start_.closed(code);
    } else {
      (void)push_signal_event(*start_.events, event::Closed{code});
      close_event_queue(*start_.events);
    }
    {
      std::lock_guard lock(start_.outgoing->mu);
      // Set under the lock together with emptying the queue, so a sender sees the queue either
      // open or fully shut. The byte count must go back to 0 along with the items.
      start_.outgoing->receiver_gone = true;
      start_.outgoing->items.clear();
      start_.outgoing->bytes = 0;
      start_.outgoing->wake = nullptr;
    }
    conn_->link->on_frame = nullptr;
    if (drop) conn_->link->drop();
    wake_.cancel();
  }

  std::shared_ptr<ConnectionState> conn_;
  ClientStart start_;
  // Set to the next deadline and cancelled when there is work sooner.
  asio::steady_timer wake_;
  std::minstd_rand rng_;
  // Filled by reader and emptied by on_inbox, oldest first.
  std::deque<ReadOutcome> inbox_;
  // When to send the next reauthentication: half a lifetime after a success, or reauth_retry after
  // a request was sent.
  Clock::time_point reauth_deadline_;
  Clock::time_point idle_ref_;
  bool ended_ = false;
};

}  // namespace detail

// ---- public operations ----

SignalConnection::SignalConnection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
// The source is left with a null state_, which the destructor takes as nothing to drop.
SignalConnection::SignalConnection(SignalConnection&&) noexcept = default;
// The old connection moves into a local whose destructor drops its link. The self test keeps an
// assignment to itself from dropping the live link.
SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
  if (this != &other) {
    SignalConnection dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
SignalConnection::~SignalConnection() {
  if (!state_) return;
  auto state = std::move(state_);
  // The link is touched only on the strand, so the drop is posted there. The handler's copy of
  // state keeps the link alive until then.
  boost::asio::post(state->strand, [state] {
    if (state->link) state->link->drop();
  });
}
// Needs a connection that still has its state; after a move or release() the pointer is null.
std::uint64_t SignalConnection::sent_seq() const { return state_->sent_seq; }
const SharedSeq& SignalConnection::last_received_seq() const { return state_->last_received; }
// Hands the state over without dropping the link, since the destructor then finds null.
std::shared_ptr<detail::ConnectionState> SignalConnection::release() { return std::move(state_); }

// Three codes share forbidden. An unlisted code such as 1006 becomes a transport error with the
// number in its text, and no code at all gives the same error without one.
SignalError close_error_before_auth(std::optional<std::uint16_t> code) {
  if (!code) return SignalError::transport("closed before authenticated");
  switch (*code) {
    case 4400: return SignalError::protocol(protocol_text::closed_for_invalid_messages);
    case 4401: return SignalError::unauthenticated();
    case 4403:
    case 4409:
    case 4410: return SignalError::forbidden();
    default: return SignalError::transport("closed before authenticated (" + std::to_string(*code) + ")");
  }
}

// Takes the raw number because a server may send one that the enum does not name; such a value
// ends in the default.
SignalError error_reply_to_error(std::int32_t code) {
  switch (code) {
    case static_cast<std::int32_t>(sig::ErrorCode::ERROR_CODE_UNSUPPORTED_VERSION): return SignalError::unsupported_version();
    case static_cast<std::int32_t>(sig::ErrorCode::ERROR_CODE_UNAUTHENTICATED): return SignalError::unauthenticated();
    case static_cast<std::int32_t>(sig::ErrorCode::ERROR_CODE_FORBIDDEN): return SignalError::forbidden();
    default: return SignalError::protocol(protocol_text::refused_by_server);
  }
}

void connect_signal(boost::asio::io_context& io, ConnectParams params,
                    Completion<Result<Greeted, SignalError>> done) {
  auto strand = detail::new_strand(io);
  boost::asio::co_spawn(
      strand,
      [strand, params = std::move(params), done = std::move(done)]() -> boost::asio::awaitable<void> {
        // open_co and greet_co take references to these captures. co_spawn keeps the lambda until
        // the coroutine has ended, so they stay valid throughout.
        auto opened = co_await detail::open_co(strand, params.url, params.last_received_seq);
        if (!opened.ok()) {
          done(err(std::move(opened).error()));
          co_return;
        }
        auto state = *opened;
        // One limit covers connecting, sending the hello and waiting for the answer together.
        detail::Watchdog dog(state, params.limit);
        auto greeted = co_await detail::greet_co(*state, params.url, params.client_kind, params.client_version);
        if (!greeted.ok()) {
          // No SignalConnection owns the state yet on this path, so the link has to be dropped by
          // hand.
          state->link->drop();
          done(err(dog.fired() ? detail::timed_out() : std::move(greeted).error()));
          co_return;
        }
        done(Greeted{SignalConnection(state), greeted->minor, std::move(greeted->challenge)});
      },
      boost::asio::detached);
}

void send_handshake_envelope(SignalConnection& connection, Payload payload,
                             Completion<Result<void, SignalError>> done) {
  // Takes a second share of the state and puts the first straight back, so the caller's connection
  // remains usable. It is empty at the assignment, so nothing is dropped.
  auto state = connection.release();
  connection = SignalConnection(state);
  boost::asio::co_spawn(
      state->strand,
      [state, payload = std::move(payload), done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
        done(co_await detail::send_envelope_co(*state, std::move(payload)));
      },
      boost::asio::detached);
}

// After a timeout the link has been dropped, so the connection cannot be used for another receive.
void receive_envelope(SignalConnection& connection, Limit limit, Completion<Incoming> done) {
  auto state = connection.release();
  connection = SignalConnection(state);
  boost::asio::co_spawn(
      state->strand,
      [state, limit, done = std::move(done)]() -> boost::asio::awaitable<void> {
        detail::Watchdog dog(state, limit);
        auto incoming = co_await detail::receive_co(*state);
        // Only a failure is replaced by the timeout; an envelope that arrived just as the limit
        // passed is still delivered.
        if (dog.fired() && std::holds_alternative<SignalError>(incoming)) incoming = detail::timed_out();
        done(std::move(incoming));
      },
      boost::asio::detached);
}

// Takes the connection over for good and returns at once. The handshake must be finished, because
// from here on the task does the reading.
void run_signal_client(SignalConnection connection, ClientStart start) {
  auto state = connection.release();
  auto task = std::make_shared<detail::ClientTask>(std::move(state), std::move(start));
  task->start();
}

namespace {

boost::asio::awaitable<Result<SignalHandle, SignalError>> authenticate_co(
    std::shared_ptr<detail::ConnectionState> state, const AuthenticateParams& p) {
  const bool device = std::holds_alternative<DeviceCredential>(p.credential);
  const auto kind = device ? sig::ClientKind::CLIENT_KIND_DEVICE : sig::ClientKind::CLIENT_KIND_AGENT;
  auto greeted = co_await detail::greet_co(*state, p.url, kind, p.client_version);
  if (!greeted.ok()) co_return err(std::move(greeted).error());

  sig::Envelope holder;
  auto& auth = holder.set_authenticate();
  if (const auto* d = std::get_if<DeviceCredential>(&p.credential)) {
    ses::DeviceProof proof;
    proof.device_id = d->device_id;
    // The signed message includes the challenge from the server's HelloAck, so the proof can only
    // be built after greet_co.
    const auto signature = sign_ed25519(d->key, device_auth_message(greeted->challenge, d->device_id));
    proof.signature.assign(signature.begin(), signature.end());
    auth.credential.emplace<ses::DeviceProof>(std::move(proof));
  } else {
    auth.credential.emplace<2>(std::get<AgentToken>(p.credential).token);
  }
  auth.session_id = p.session_id;
  // The same number that open_co put into the shared counter.
  auth.last_received_seq = p.last_received_seq;
  auto sent = co_await detail::send_envelope_co(*state, std::move(holder.payload));
  if (!sent.ok()) co_return err(std::move(sent).error());

  // Created before the server has answered, so events that come ahead of Authenticated are kept.
  // The task goes on with the same queue, which preserves their order.
  auto events = std::make_shared<detail::EventQueue>();
  ses::Authenticated authenticated;
  for (;;) {
    auto incoming = co_await detail::receive_co(*state);
    if (auto* closed = std::get_if<ClosedByServer>(&incoming)) co_return err(close_error_before_auth(closed->code));
    if (auto* failure = std::get_if<SignalError>(&incoming)) co_return err(std::move(*failure));
    auto* p_in = std::get_if<IncomingPayload>(&incoming);
    if (p_in == nullptr) continue;  // no payload
    if (auto* a = std::get_if<ses::Authenticated>(&p_in->payload)) {
      authenticated = std::move(*a);
      break;
    }
    // Only an ErrorReply with seq 0 refuses the authentication; one with another number goes on to
    // be turned into an event.
    if (auto* reply = std::get_if<sig::ErrorReply>(&p_in->payload); reply && p_in->seq == 0)
      co_return err(error_reply_to_error(reply->code.value));
    if (auto ev = payload_to_signal_event(std::move(p_in->payload)))
      (void)detail::push_signal_event(*events, std::move(*ev));
  }

  // A device has no agent token, so its holder starts empty, and !device below turns off token
  // renewal.
  auto token = std::make_shared<TokenHolder>(device ? std::string() : std::get<AgentToken>(p.credential).token);
  auto outgoing = std::make_shared<detail::OutgoingQueue>();
  // The handle and the task share the queues, the token holder and the receive counter; this is
  // how the owner talks to the running connection.
  SignalHandle handle{
      authenticated.session ? authenticated.session->session_id : std::string(),
      authenticated.participant_id,
      OutgoingSender(outgoing),
      token,
      state->last_received,
      greeted->minor,
      authenticated,
      EventReceiver(events),
  };
  // The two empty functions at the end leave deliver and closed unset, so payloads and the final
  // close go to the event queue.
  run_signal_client(SignalConnection(state),
                    ClientStart{!device, authenticated.expires_in, token, outgoing, events, p.timings, {}, {}});
  co_return handle;
}

}  // namespace

void connect_and_authenticate(boost::asio::io_context& io, AuthenticateParams params,
                              Completion<Result<SignalHandle, SignalError>> done) {
  auto strand = detail::new_strand(io);
  boost::asio::co_spawn(
      strand,
      [strand, params = std::move(params), done = std::move(done)]() -> boost::asio::awaitable<void> {
        auto opened = co_await detail::open_co(strand, params.url, params.last_received_seq);
        if (!opened.ok()) {
          done(err(std::move(opened).error()));
          co_return;
        }
        auto state = *opened;
        // A starting value only, since the result has to outlive the block below;
        // authenticate_co's answer replaces it.
        Result<SignalHandle, SignalError> result = err(detail::timed_out());
        {
          // The block ends the Watchdog before done is called. The limit is for the handshake
          // alone and must not drop the link once the task is using it.
          detail::Watchdog dog(state, params.limit);
          result = co_await authenticate_co(state, params);
          if (!result.ok()) {
            state->link->drop();
            if (dog.fired()) result = err(detail::timed_out());
          }
        }
        done(std::move(result));
      },
      boost::asio::detached);
}

}  // namespace vq::signal
