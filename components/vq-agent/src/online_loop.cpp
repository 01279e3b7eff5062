#include "vq-agent/online_loop.hpp"

#include "vq-agent/session_context.hpp"
#include "vq-core/display_text.hpp"

#include <future>
#include <thread>

namespace vq::agent {

namespace sig = signal::sig;
namespace ses = signal::ses;
using Clock = std::chrono::steady_clock;

namespace {

signal::Payload declined_payload(const std::string& session_id, ses::DeclineReason reason) {
  sig::Envelope holder;
  auto& d = holder.set_session_declined();
  d.session_id = session_id;
  d.reason = reason;
  return std::move(holder.payload);
}

}  // namespace

void AgentWaker::poke() {
  {
    std::lock_guard lock(mu_);
    ++pokes_;
  }
  cv_.notify_all();
}

void AgentWaker::request_stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool AgentWaker::stop_requested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool AgentWaker::wait_until(Clock::time_point at) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, at, [&] { return stop_ || pokes_ != seen_; });
  seen_ = pokes_;
  return stop_;
}

OnlineRun::OnlineRun(const AgentInputs& inputs, std::string device_id, std::uint32_t negotiated_minor,
                     std::function<void(signal::Payload)> send, std::function<void()> close)
    : in_(inputs), device_id_(std::move(device_id)), sink_{negotiated_minor, std::move(send)}, close_(std::move(close)) {
  policy_.seen_floor = inputs.policy_seen;
  policy_.stored = inputs.policy_applied;
  policy_.floor_recorded_at = inputs.policy_seen_recorded_at;
  policy_.ceiling = inputs.stored_ceiling;
  policy_context_.device_id = device_id_;
  policy_context_.keys = inputs.keys;
  policy_context_.note_policy_seen = inputs.note_policy_seen;
  policy_context_.note_policy_applied = inputs.note_policy_applied;
  policy_context_.report = [log = inputs.log](const EffectivePolicy& e) { log->policy(e); };
  policy_context_.now_ms = inputs.now_ms;
  policy_context_.refused_ahead = [log = inputs.log](std::uint64_t issued_at, std::uint64_t now) {
    log->policy_ahead(issued_at, now);
  };
  policy_context_.refused = [log = inputs.log](PolicyRefusal reason, std::uint64_t issued_at, std::uint64_t floor) {
    log->policy_refused(reason, issued_at, floor);
  };
  reports_.ceiling_stored = inputs.stored_ceiling.has_value();
  device_send_ = std::make_shared<std::function<void(signal::Payload)>>(sink_.send);
  if (inputs.recent_wakes && inputs.network) {
    WakeContext context{*inputs.recent_wakes, inputs.stored_ceiling.has_value(), *inputs.network, in_.keys, device_id_,
                        inputs.now_ms, {}, {}};
    wakes_ = std::make_unique<WakeServer>(std::move(context), [this](ses::WakeStatus status) {
      if (sink_.negotiated_minor < 18) return;
      sig::Envelope holder;
      holder.set_wake_status(std::move(status));
      sink_.send(std::move(holder.payload));
    });
  }
}

void OnlineRun::settle_wakes() {
  if (wakes_) wakes_->wait_idle();
}

std::optional<std::string> invited_by(const SessionStart& start) {
  if (!start.local_ceiling) return std::nullopt;
  return core::display_name_or(start.organization_name, core::kUnnamedOrganization);
}

std::uint8_t file_saving_mode_for(const std::optional<EffectivePolicy>& policy, bool present) {
  if (!policy || !policy->extras.file_transfer || !policy->view) return 0;
  switch (policy->consent_mode) {
    case core::ConsentMode::notify: return 2;
    case core::ConsentMode::ask_if_present: return present ? 1 : 2;
    case core::ConsentMode::always_ask: return present ? 1 : 3;
  }
  return 0;
}

std::uint8_t feature_flags_for(const std::optional<EffectivePolicy>& policy) {
  if (!policy) return 0;
  std::uint8_t flags = 0;
  if (policy->extras.file_transfer) flags |= feature_flag::kFileTransfer;
  if (policy->extras.privacy_screen) flags |= feature_flag::kPrivacyScreen;
  if (policy->extras.recording) flags |= feature_flag::kRecording;
  if (policy->extras.sound) flags |= feature_flag::kSound;
  return flags;
}

void OnlineRun::start(const ses::DeviceOnline& online, Clock::time_point now) {
  in_.log->online();
  network_due_ = now + kNetworkReportEvery;
  info_due_ = now + kInfoReportEvery;
  report_device_network(reports_, *in_.network, *in_.info, sink_, true);
  (void)handle(signal::device_event::DeviceOnline{online});
}

void OnlineRun::queue_declined(const std::string& session_id, ses::DeclineReason reason) {
  if (sink_.negotiated_minor < 13) return;
  sink_.send(declined_payload(session_id, reason));
}

void OnlineRun::session_request(const ses::SessionRequest& request) {
  if (!in_.sessions) {
    decline(request.session_id);
    return;
  }
  SessionStart start;
  start.request = request;
  start.policy = policy_.effective;
  start.local_ceiling = in_.stored_ceiling.has_value();
  if (start.local_ceiling) start.organization_name = organization_name_;
  // The host may answer after this run has ended: what it sends then is dropped.
  std::weak_ptr<std::function<void(signal::Payload)>> weak = device_send_;
  const bool can_decline = sink_.negotiated_minor >= 13;
  start.queue_session_declined = [weak, can_decline](const std::string& session, ses::DeclineReason reason) {
    auto send = weak.lock();
    if (send && can_decline) (*send)(declined_payload(session, reason));
  };
  start.close_device_connection = [close = close_] { close(); };
  if (in_.sessions->try_start(std::move(start))) return;
  // Busy also while a question is open: the host decides on threads of its own, so this loop
  // keeps serving the connection (a policy meanwhile reaches the question), and a second request
  // is answered at once rather than held behind a question of up to 41 seconds.
  in_.log->busy(request.session_id);
  queue_declined(request.session_id, ses::DeclineReason::DECLINE_REASON_UNAVAILABLE);
}

void OnlineRun::decline(const std::string& session_id) {
  // Sessions are not run by this build: without a policy that lets a technician see the
  // screen the request is refused by policy, otherwise the computer is unavailable.
  const auto& effective = policy_.effective;
  const bool by_policy = !effective || !effective->view;
  in_.log->declined(session_id, effective, by_policy ? "policy" : "unavailable");
  queue_declined(session_id, by_policy ? ses::DeclineReason::DECLINE_REASON_POLICY
                                       : ses::DeclineReason::DECLINE_REASON_UNAVAILABLE);
}

std::optional<RunEnd> OnlineRun::handle(signal::DeviceEvent event) {
  using namespace signal::device_event;
  if (auto* online = std::get_if<DeviceOnline>(&event)) {
    organization_name_ = online->online.organization_name;
    const bool applied = verify_signed_policy(policy_, policy_context_, online->online.policy);
    if (applied && in_.sessions) in_.sessions->policy_changed(policy_.effective);
  } else if (auto* request = std::get_if<SessionRequest>(&event)) {
    session_request(request->request);
  } else if (auto* wake = std::get_if<SignedWake>(&event)) {
    // Served beside the loop; beyond the few that may wait, a burst is dropped unanswered.
    if (wakes_) (void)wakes_->post(std::move(wake->wake));
  } else if (auto* closed = std::get_if<Closed>(&event)) {
    // A withdrawal closes the connection itself; the server's answer to that is no loss.
    if (withdrawn()) return withdraw();
    close_();
    in_.log->offline(closed->code);
    return run_end::Closed{closed->code};
  }
  return std::nullopt;
}

// A run also ends this way while a session runs: the session keeps its own connection and
// outlives the run, and the caller signs in again as when idle (a failed attempt is logged as
// such), where a session holding the run would retry beside it without a word.
RunEnd OnlineRun::channel_ended() {
  if (withdrawn()) return withdraw();
  close_();
  in_.log->offline(std::nullopt);
  return run_end::Closed{std::nullopt};
}

RunEnd OnlineRun::withdraw() {
  close_();
  return run_end::Withdrawn{};
}

Clock::time_point OnlineRun::on_timers(Clock::time_point now) {
  if (now >= network_due_) {
    report_device_network(reports_, *in_.network, *in_.info, sink_, false);
    network_due_ = now + kNetworkReportEvery;
  }
  if (now >= info_due_) {
    report_device_info(reports_, *in_.info, sink_, false);
    info_due_ = now + kInfoReportEvery;
  }
  return std::min(network_due_, info_due_);
}

RunEnd run_unattended(boost::asio::io_context& io, const core::DeviceIdentity& device, const AgentInputs& inputs,
                      AgentWaker& waker) {
  const auto withdrawn = [&inputs] { return inputs.withdrawn && inputs.withdrawn->load(); };
  // A withdrawal during a session that outlived the previous run: this computer does not sign in again.
  if (withdrawn()) return run_end::Withdrawn{};
  using SignIn = Result<signal::DeviceSignIn, signal::SignalError>;
  auto slot = std::make_shared<std::promise<SignIn>>();
  auto result = slot->get_future();
  signal::ProveDeviceParams params{inputs.signal_url, device.device_id, device.key,
                                   inputs.client_version, std::string(), inputs.sign_in_limit,
                                   inputs.timings};
  signal::prove_device(io, std::move(params), [slot, &waker](SignIn r) {
    slot->set_value(std::move(r));
    waker.poke();
  });
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A stop while signing in leaves the attempt to finish and drop itself.
    if (waker.wait_for(std::chrono::seconds(1))) return run_end::Stopped{};
  }
  auto signed_in = result.get();
  if (!signed_in.ok()) return run_end::Failed{std::move(signed_in).error()};

  auto connection = std::move(signed_in->connection);
  auto events = connection.events;
  events->set_notify([&waker] { waker.poke(); });
  struct Unhook {
    std::shared_ptr<signal::DeviceEventQueue> q;
    ~Unhook() { q->set_notify(nullptr); }
  } unhook{events};
  const auto outgoing = connection.outgoing;  // copies: a session may outlive the run
  OnlineRun run(inputs, device.device_id, connection.negotiated_minor,
                [outgoing](signal::Payload p) { outgoing.send(std::move(p)); }, [outgoing] { outgoing.close(); });
  run.start(signed_in->online, Clock::now());

  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    if (withdrawn()) return run.withdraw();
    if (waker.stop_requested()) return run_end::Stopped{};
    // Timers and events take turns, starting at a random one.
    auto next_due = Clock::time_point::max();
    const bool timers_first = rng() % 3 != 0;
    if (timers_first) next_due = run.on_timers(Clock::now());
    while (auto ev = events->try_next()) {
      if (auto end = run.handle(std::move(*ev))) return *end;
      if (withdrawn()) return run.withdraw();
      if (waker.stop_requested()) return run_end::Stopped{};
    }
    if (events->ended()) return run.channel_ended();
    if (!timers_first) next_due = run.on_timers(Clock::now());
    if (waker.wait_until(next_due)) return run_end::Stopped{};
  }
}

}  // namespace vq::agent
