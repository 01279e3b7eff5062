// A customer side on a virtual clock: the driver runs on the test's thread, and whenever it has
// nothing to do, the scenario's next step runs (at its virtual time); the organization API, the
// signalling connections and the engine are fakes that record what they were given.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-customer/app_state.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-customer/driver.hpp"
#include "vq-proto/wire.hpp"

namespace vq::customer::testing {

using namespace std::chrono_literals;

// Runs the scenario's steps when the driver waits.
class VirtualWaits final : public Waits {
 public:
  // The clock is shared with the code under test, so moving it here is the way time passes in a
  // scenario.
  explicit VirtualWaits(std::shared_ptr<media::ManualClock> clock) : clock_(std::move(clock)) {}

  // A step at this instant (none: at the next idle moment).
  void add(std::optional<media::Instant> due, std::function<void()> step) {
    // Steps keep the order they were added in and are not sorted by time. One whose instant has
    // already passed runs at the next idle moment.
    steps_.push_back({due, std::move(step)});
  }
  // True only if the driver waited with no step left. A session that ends by itself or through a
  // step leaves it false.
  bool ran_out() const { return ran_out_; }
  std::size_t steps_left() const { return steps_.size(); }

  // Each call does at most one thing: it returns for a pending notification, moves the clock to
  // the driver's own deadline, or runs the first step. With the clock at 1 s, a deadline at 2 s
  // and the next step at 20 s, the clock moves to 2 s and the step stays queued.
  void wait(Wakeup& wakeup, std::uint64_t seen, std::optional<media::Instant> deadline) override {
    // A generation other than the one the caller saw means something was notified since then.
    // Returning lets the driver handle that before another step runs, so a step can check the
    // effects of the one before it.
    if (wakeup.generation() != seen || shut_) return;
    const auto now = clock_->now();
    if (steps_.empty()) {
      // Nothing more will happen: the scenario is over.
      ran_out_ = true;
      // Without this, a caller waiting in a loop would come back here forever, since there is no
      // step left to change anything.
      shut_ = true;
      return;
    }
    auto& next = steps_.front();
    if (next.due && *next.due > now) {
      // On a tie the step goes first, in this same call, and the driver finds its deadline reached
      // afterwards.
      if (deadline && *deadline < *next.due) {
        advance_to(*deadline);
        return;
      }
      advance_to(*next.due);
    }
    // The step leaves the queue before it runs, so steps_left() does not count it and it may add
    // further steps itself. The reference `next` is dead after the pop.
    auto step = std::move(steps_.front().run);
    steps_.pop_front();
    step();
  }
  void shut_down() override { shut_ = true; }
  bool is_shut_down() const override { return shut_; }

 private:
  // Time never goes back: a deadline or step in the past leaves the clock where it is.
  void advance_to(media::Instant t) {
    const auto now = clock_->now();
    if (t > now) clock_->advance(t - now);
  }
  struct Step {
    std::optional<media::Instant> due;
    std::function<void()> run;
  };
  std::shared_ptr<media::ManualClock> clock_;
  std::deque<Step> steps_;
  bool shut_ = false;
  bool ran_out_ = false;
};

// Keeps every view in the order it was emitted, repeated ones included; Rig::phases() condenses
// them.
class RecordingSink final : public ViewSink {
 public:
  void emit_view(const View& view) override { views.push_back(view); }
  std::vector<View> views;
};

// A signalling connection whose events the test pushes and whose sends it reads.
class FakeLink final : public SignalLink {
 public:
  FakeLink(std::shared_ptr<Wakeup> wakeup, std::uint32_t minor, ses::Authenticated authenticated)
      : wakeup_(std::move(wakeup)), minor_(minor), authenticated_(std::move(authenticated)) {}

  // The event is queued before the notification, so whoever wakes finds it there. The notification
  // also keeps VirtualWaits from running the next step first.
  void push(signal::SignalEvent e) {
    events_.push_back(std::move(e));
    wakeup_->notify();
  }
  // The connection drops (with a close code or without).
  void drop(std::optional<std::uint16_t> code = std::nullopt) {
    // The close is queued like any other event, so events pushed earlier are still read before it.
    push(signal::event::Closed{code});
    ended_ = true;
  }

  std::optional<signal::SignalEvent> next_event() override {
    // Nothing queued is not the end of the connection; only events_ended() tells the two apart.
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // Stays false while events are still queued, so the final Closed event is not lost.
  bool events_ended() override { return ended_ && events_.empty(); }
  void send(signal::Payload payload) override {
    // Payloads sent after close() vanish without a trace. After a mere drop() they are still
    // recorded, because `closed` tells only of this side closing.
    if (!closed) sent.push_back(std::move(payload));
  }
  void close() override {
    // Unlike drop(), this queues no Closed event: the side that closes gets no event about it.
    closed = true;
    ended_ = true;
    wakeup_->notify();
  }
  std::uint32_t negotiated_minor() const override { return minor_; }
  const ses::Authenticated& authenticated() const override { return authenticated_; }
  std::string current_token() const override { return token; }
  std::uint64_t last_received_seq() const override { return last_seq; }

  // The payloads of one kind sent so far.
  template <class M>
  std::vector<M> sent_of() const {
    // Returns copies in sending order, so the result stays valid when more is sent later.
    std::vector<M> out;
    for (const auto& p : sent)
      if (const auto* m = std::get_if<M>(&p)) out.push_back(*m);
    return out;
  }

  std::vector<signal::Payload> sent;
  bool closed = false;
  std::string token;
  std::uint64_t last_seq = 0;

 private:
  std::shared_ptr<Wakeup> wakeup_;
  std::deque<signal::SignalEvent> events_;
  bool ended_ = false;
  std::uint32_t minor_;
  ses::Authenticated authenticated_;
};

// What the runner holds: a link the test keeps after the runner let go of it.
class HeldLink final : public SignalLink {
 public:
  // Ownership is shared with FakeConnector::links, so destroying this wrapper leaves the recorded
  // payloads readable.
  explicit HeldLink(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  std::optional<signal::SignalEvent> next_event() override { return link_->next_event(); }
  bool events_ended() override { return link_->events_ended(); }
  void send(signal::Payload payload) override { link_->send(std::move(payload)); }
  void close() override { link_->close(); }
  std::uint32_t negotiated_minor() const override { return link_->negotiated_minor(); }
  const ses::Authenticated& authenticated() const override { return link_->authenticated(); }
  std::string current_token() const override { return link_->current_token(); }
  std::uint64_t last_received_seq() const override { return link_->last_received_seq(); }

 private:
  std::shared_ptr<FakeLink> link_;
};

class FakeConnector final : public Connector {
 public:
  using Outcome = std::variant<signal::SignalError, std::uint32_t>;  // an error, or a link of that minor
  // The outcome comes from the script first, then from fail_all, and otherwise is a link of minor
  // 36. A script of two errors with no fail_all therefore fails two attempts and lets the third
  // succeed.
  vq::Result<std::unique_ptr<SignalLink>, signal::SignalError> connect(const ConnectRequest& request,
                                                                      std::shared_ptr<Wakeup> wakeup) override {
    // Recorded before the outcome is chosen, so refused attempts count too and tests can tell the
    // number of retries.
    requests.push_back(request);
    Outcome outcome = std::uint32_t{36};
    if (!script.empty()) {
      outcome = script.front();
      script.pop_front();
    } else if (fail_all) {
      outcome = *fail_all;
    }
    if (auto* e = std::get_if<signal::SignalError>(&outcome)) return vq::err(*e);
    ses::Authenticated auth;
    auth.participant_id = "me";
    // Each new link carries the snapshot set at that moment; a test may change it between
    // connections.
    auth.session = snapshot;
    auto link = std::make_shared<FakeLink>(std::move(wakeup), std::get<std::uint32_t>(outcome), auth);
    // Numbered by attempts, not by links: a success on the fourth request gets "token-4" and
    // sequence 40. A reconnecting request that quotes "token-1" and 10 thus shows that it took
    // them from the first connection.
    link->token = "token-" + std::to_string(requests.size());
    link->last_seq = 10 * requests.size();
    links.push_back(link);
    return std::unique_ptr<SignalLink>(std::make_unique<HeldLink>(link));
  }
  // The newest link, which changes after a reconnection. At least one attempt must have succeeded
  // before this is called.
  FakeLink& link() { return *links.back(); }

  std::deque<Outcome> script;
  std::optional<signal::SignalError> fail_all;
  std::optional<ses::SessionSnapshot> snapshot;
  std::vector<ConnectRequest> requests;
  std::vector<std::shared_ptr<FakeLink>> links;
};

class FakeApi final : public OrganizationApi {
 public:
  vq::Result<signal::RedeemedSession, signal::SignalError> redeem_code(std::string_view code) override {
    // The code is noted before any failure, so tests can check what was asked even when the answer
    // is an error. An exception takes precedence over redeem_error.
    codes.emplace_back(code);
    if (throws) throw std::runtime_error("worker failed");
    if (redeem_error) return vq::err(*redeem_error);
    return redeemed;
  }
  vq::Result<signal::GuestSession, signal::SignalError> create_guest_session() override {
    ++guest_requests;
    if (throws) throw std::runtime_error("worker failed");
    if (guest_error) return vq::err(*guest_error);
    return guest;
  }
  std::vector<std::string> codes;
  int guest_requests = 0;
  // Applies to both requests and stands for a failure that arrives as an exception instead of an
  // error result.
  bool throws = false;
  std::optional<signal::SignalError> redeem_error;
  std::optional<signal::SignalError> guest_error;
  // The session id matches the default of full_grant() and snapshot_of(), and "me" matches the
  // participant id FakeConnector authenticates.
  signal::RedeemedSession redeemed{"s1", "me", "tok", 3600, "Acme Support", "domain", "Tess", std::nullopt};
  // The id differs from the redeemed session's "s1", so grants and snapshots made with the
  // defaults do not belong to this session.
  signal::GuestSession guest{"0123456789", "g1", "me", "gtok", 3600, 600};
};

class FakeEngine final : public SessionEngine {
 public:
  explicit FakeEngine(std::shared_ptr<Wakeup> wakeup) : out(std::move(wakeup)) {}
  void forward_signal(const ParticipantId& from, const ses::Signal& s) override { signals.push_back({from, s}); }
  void forward_ice_servers(const std::vector<ses::IceServer>& servers) override { ice.push_back(servers); }
  void state_changed() override { ++changes; }
  void restart_peers() override { ++restarts; }
  WakeQueue<engine::OutgoingSignal>& outgoing() override { return out; }
  // Only counts, so a test can tell a single teardown from a repeated one.
  void shut_down() override { ++shutdowns; }

  std::vector<std::pair<ParticipantId, ses::Signal>> signals;
  std::vector<std::vector<ses::IceServer>> ice;
  int changes = 0, restarts = 0, shutdowns = 0;
  WakeQueue<engine::OutgoingSignal> out;
};

// What the runner holds: an engine the test keeps after the runner let go of it.
class HeldEngine final : public SessionEngine {
 public:
  // Shares ownership with FakeEngines::engines, so the counters can still be read after the runner
  // has destroyed its engine.
  explicit HeldEngine(std::shared_ptr<FakeEngine> e) : e_(std::move(e)) {}
  void forward_signal(const ParticipantId& from, const ses::Signal& s) override { e_->forward_signal(from, s); }
  void forward_ice_servers(const std::vector<ses::IceServer>& servers) override { e_->forward_ice_servers(servers); }
  void state_changed() override { e_->state_changed(); }
  void restart_peers() override { e_->restart_peers(); }
  WakeQueue<engine::OutgoingSignal>& outgoing() override { return e_->outgoing(); }
  void shut_down() override { e_->shut_down(); }

 private:
  std::shared_ptr<FakeEngine> e_;
};

class FakeEngines final : public EngineFactory {
 public:
  // The start is recorded even when it fails. The kept copy includes the callbacks, which lets a
  // test call capture_failure later as the engine would.
  vq::Result<std::unique_ptr<SessionEngine>, engine::ShareFailure> start(const EngineStart& s) override {
    starts.push_back(s);
    if (fail) return vq::err(*fail);
    auto e = std::make_shared<FakeEngine>(s.wakeup);
    engines.push_back(e);
    return std::unique_ptr<SessionEngine>(std::make_unique<HeldEngine>(e));
  }
  std::vector<EngineStart> starts;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::optional<engine::ShareFailure> fail;  // why the engine does not start
};

// An organization key and the grants it signs.
class Signer {
 public:
  // Every Signer generates a fresh Ed25519 key, so two with the same key id still do not accept
  // each other's signatures.
  explicit Signer(std::string key_id) : key_id_(std::move(key_id)) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  app::TrustedKey trusted_key() const {
    app::TrustedKey trusted{key_id_, {}};
    // OpenSSL reads this as the buffer's capacity and writes back the length used; a raw Ed25519
    // public key has 32 bytes.
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), trusted.public_key.data(), &len);
    return trusted;
  }
  app::VerifyingKey verifying_key() const { return std::move(app::next_verifying_key(trusted_key()).value()); }
  // The signature covers the encoded bytes kept in out.grant, not the message object. Any change
  // to the grant has to come before this call.
  ses::SignedGrant sign(const ses::Grant& grant) const {
    ses::SignedGrant out;
    out.grant = proto::encode_message(grant);
    out.signature.resize(64);
    std::size_t len = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes internally; OpenSSL accepts it only this way, with
    // the one-shot EVP_DigestSign.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), out.signature.data(), &len, out.grant.data(), out.grant.size());
    out.key_id = key_id_;
    return out;
  }

 private:
  std::string key_id_;
  // The deleter is a function pointer, which must be given here: such a unique_ptr has no default
  // constructor.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// Issued at the same instant as kWallStart and valid for 600'000 ms, so on the rig's wall clock it
// runs out ten minutes into the scenario.
inline ses::Grant full_grant(const std::string& participant, const std::string& session = "s1") {
  ses::Grant g;
  g.session_id = session;
  g.participant_id = participant;
  g.can_view = g.can_control = true;
  g.issued_at = 1'700'000'000'000;
  g.expires_at = g.issued_at + 600'000;
  g.can_transfer_files = g.can_hide_screen = g.can_record = g.can_hear = g.can_see_windows = true;
  return g;
}

inline ses::Participant participant(std::string id, std::string name,
                                    ses::ParticipantStatus status = ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING,
                                    bool online = true,
                                    ses::ParticipantKind kind = ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN) {
  ses::Participant p;
  p.participant_id = std::move(id);
  p.display_name = std::move(name);
  p.kind = kind;
  p.status = status;
  p.online = online;
  return p;
}

// The session id is fixed to that of the redeemed session; for a guest session it has to be
// replaced, as Rig::snapshot does.
inline ses::SessionSnapshot snapshot_of(std::vector<ses::Participant> people,
                                        ses::OrganizationVerification v =
                                            ses::OrganizationVerification::ORGANIZATION_VERIFICATION_DOMAIN) {
  ses::SessionSnapshot s;
  s.session_id = "s1";
  s.organization_name = "Acme Support";
  s.organization_verification = v;
  s.clipboard_allowed = true;
  s.file_transfer_allowed = true;
  s.participants = std::move(people);
  return s;
}

inline constexpr std::uint64_t kWallStart = 1'700'000'000'000;

// The member order matters: `waits` and `start` are initialized from `clock`, so it must be
// declared before them. Callbacks set in the constructor hold `this`, so a Rig must stay in place
// while its app is in use.
struct Rig {
  std::shared_ptr<media::ManualClock> clock = std::make_shared<media::ManualClock>();
  std::shared_ptr<VirtualWaits> waits = std::make_shared<VirtualWaits>(clock);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  media::Instant start = clock->now();
  std::shared_ptr<AppState> app;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeEngines> engines = std::make_shared<FakeEngines>();
  Signer org{"org"};
  std::function<void()> driver_body;
  std::uint32_t displays = 1;

  // An instant before the start counts as 0; the negative difference would otherwise turn into a
  // huge unsigned number.
  static std::uint64_t session_millis(media::Instant from, media::Instant to) {
    return to > from ? std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() : 0;
  }

  // `view_sink` replaces the recording sink.
  explicit Rig(bool configured = true, std::shared_ptr<ViewSink> view_sink = nullptr) {
    // The wall clock follows the virtual one: 20 s into a scenario it reads kWallStart + 20'000.
    // With a replacement sink, `sink` stays empty and phases() returns nothing.
    app = std::make_shared<AppState>(
        view_sink ? view_sink : sink,
        AppClocks{clock, [c = clock, s = start] { return kWallStart + session_millis(s, c->now()); }, waits});
    if (configured) {
      app::AppConfig config;
      config.api_url = "http://127.0.0.1:1";
      config.signal_url = "ws://127.0.0.1:1/api/signal";
      config.grant_keys = {org.trusted_key()};
      app->set_configuration(config);
    }
    auto& s = app->services();
    s.api = api;
    s.connector = connector;
    s.engines = engines;
    // Read at each call, so a test can change `displays` during a run.
    s.hooks.display_count = [this] { return displays; };
    // The body is stored instead of started on a thread; run() calls it on the test's thread,
    // which keeps the steps and the driver from overlapping.
    app->spawn_driver = [this](std::function<void()> body) { driver_body = std::move(body); };
  }

  // Steps: at a session-clock time, or at the next idle moment.
  void at_ms(std::uint64_t ms, std::function<void()> step) { waits->add(start + std::chrono::milliseconds(ms), std::move(step)); }
  // Queued behind the steps added before it, so after an at_ms() step it runs no earlier than that
  // step's time.
  void then(std::function<void()> step) { waits->add(std::nullopt, std::move(step)); }

  // start_ready_help and the driver until it finishes (or the steps run out).
  void run(std::optional<std::string> code = std::nullopt) {
    // Returns only when the driver has finished, so the steps it needs must be added beforehand. A
    // failed assertion leaves just this function, and the test goes on.
    ASSERT_TRUE(start_ready_help(app, std::move(code)));
    // Empty when no driver was spawned, as without a configuration.
    if (driver_body) driver_body();
  }

  std::uint64_t now_ms() const { return app->session_clock_ms(); }
  View view() { return app->current_view(); }
  FakeLink& link() { return connector->link(); }
  // Needs an engine that has started; with FakeEngines::fail set from the beginning there is none.
  FakeEngine& engine() { return *engines->engines.back(); }
  // The technician's grant, signed and pushed on the current link.
  void grant(const std::string& id, std::function<void(ses::Grant&)> edit = {}) {
    // The edit comes before signing, so the signature matches the changed grant. The session id is
    // "s1" unless the edit replaces it.
    auto g = full_grant(id);
    if (edit) edit(g);
    ses::GrantUpdate u;
    u.grants.push_back(org.sign(g));
    link().push(signal::event::GrantUpdate{u});
  }
  // A snapshot of the running session (a guest session's id is the share's).
  void snapshot(std::vector<ses::Participant> people,
                ses::OrganizationVerification v = ses::OrganizationVerification::ORGANIZATION_VERIFICATION_DOMAIN) {
    auto snap = snapshot_of(std::move(people), v);
    // Taken from the running state, so the same helper serves redeemed and guest sessions.
    snap.session_id = app->with_state([](CustomerState& s) { return s.session_id; });
    link().push(signal::event::SessionUpdate{snap});
  }
  // Every phase the sink saw, in order, each once in a row.
  std::vector<Phase> phases() const {
    // Only neighbours are merged: views in session, session, reconnecting, session give session,
    // reconnecting, session.
    std::vector<Phase> out;
    for (const auto& v : sink->views)
      if (out.empty() || out.back() != v.phase) out.push_back(v.phase);
    return out;
  }
};

}  // namespace vq::customer::testing
