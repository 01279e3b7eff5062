/*
 * Runs one session on the customer's computer over a server connection that may drop and come
 * back, and keeps the consent and policy that limit it. SessionRun::run() cycles through
 * connect(), run_connection() and offline(). While a connection is up, the message loop pulls
 * helper events through HelperOwner; between connections the same thread reads them itself and
 * parks in OfflineBacklog what has to wait. An end made at the computer stops the state at once,
 * and finish() reports whether a connection carried it. SessionPolicy calls into SessionConsent
 * while holding its own mutex, so the lock order is policy first, then consent.
 */
#include "vq-agent/session_loop.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "vq-agent/session_host.hpp"
#include "vq-customer/message_loop.hpp"
#include "vq-engine/customer_host.hpp"

namespace vq::agent {

namespace agent_v1 = ::velmarquin::agent::v1;
using Clock = std::chrono::steady_clock;
using customer::AppState;
using customer::CustomerState;
using customer::SignalLink;
using engine::FeatureKind;

namespace {

// Closes a connection, with EndSession first when `with_end`, given a moment to carry what is
// queued.
void close_link(SignalLink& link, bool with_end) {
  if (with_end) link.send(signal::Payload(ses::EndSession{}));
  link.close();
  // Incoming events are read and thrown away until the link reports its end, for two seconds at
  // most, so a peer that does not answer cannot hold the caller for long.
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!link.events_ended() && Clock::now() < until) {
    while (link.next_event()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Takes the raw number from the server, so a value this switch does not list is possible; it lands
// in the default and counts as ended by the server.
EndKind end_kind_for_server_reason(std::int32_t end_reason) noexcept {
  switch (static_cast<ses::EndReason>(end_reason)) {
    case ses::EndReason::END_REASON_TECHNICIAN_ENDED:
    case ses::EndReason::END_REASON_TECHNICIAN_LEFT: return EndKind::technician;
    case ses::EndReason::END_REASON_CUSTOMER_ENDED: return EndKind::end;
    case ses::EndReason::END_REASON_CODE_EXPIRED:
    case ses::EndReason::END_REASON_EXPIRED: return EndKind::time_limit;
    case ses::EndReason::END_REASON_DEVICE_POLICY: return EndKind::policy;
    default: return EndKind::server;
  }
}

// Keeps at most one answer for this session: a later one is folded into the first instead of being
// queued, and an answer for another session is dropped.
void OfflineBacklog::push(HelperEvent event) {
  if (auto* m = std::get_if<FromHelper>(&event.what)) {
    if (const auto* answer = std::get_if<agent_v1::PromptAnswer>(&m->message)) {
      if (answer->session_id != session_id_) return;  // changes nothing
      for (auto& held : events_) {
        auto* h = std::get_if<FromHelper>(&held.event.what);
        if (!h) continue;
        if (auto* kept = std::get_if<agent_v1::PromptAnswer>(&h->message)) {
          // Control can only go from true to false here. Answers with control true, then false,
          // then true leave one kept answer with control false, in the place of the first.
          kept->control = kept->control && answer->allow && answer->control;
          return;
        }
      }
    }
  }
  // Answers are exempt from dropping, since losing one could lose a withdrawal of control.
  const auto is_answer = [](const Held& e) {
    const auto* m = std::get_if<FromHelper>(&e.event.what);
    return m && std::holds_alternative<agent_v1::PromptAnswer>(m->message);
  };
  const std::size_t weight = helper_event_bytes(event);
  bytes_ += weight;
  events_.push_back(Held{std::move(event), weight});
  // Drops the oldest events that are not answers until the rest fits. With a limit of 100 and
  // events of 60 and 30 held, adding 40 makes 130; the 60 goes and 70 remain. An event larger than
  // the whole limit ends up dropped itself, and if only an answer is left the total may stay above
  // the limit.
  while (bytes_ > max_bytes_) {
    auto oldest = std::find_if_not(events_.begin(), events_.end(), is_answer);
    if (oldest == events_.end()) break;
    bytes_ -= oldest->bytes;
    events_.erase(oldest);
    ++dropped_;
  }
}

// Gives events back in the order they were pushed and releases their weight, so bytes_ stays the
// sum of what is held.
std::optional<HelperEvent> OfflineBacklog::pop() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  bytes_ -= e.bytes;
  return std::move(e.event);
}

customer::PreApproval SessionConsent::pre_approval() const {
  std::lock_guard lock(mutex_);
  return pre_;
}

// An answer can take control away but not grant it: pre_ must already have it, and viewing must
// still be allowed. If policy has removed control, answering with control true leaves it off. The
// pre-approval and the allowance are changed under one lock, so both end with the same control
// value.
void SessionConsent::answer(bool control) {
  std::lock_guard lock(mutex_);
  const auto allowance = allowance_->get();
  pre_.with_control = pre_.with_control && allowance.view && control;
  allowance_->set(customer::Allowance{allowance.view, pre_.with_control});
}

// Stores the allowance as given, without combining it with the current one, so callers must first
// intersect the two. Control in pre_ is only ever cleared, so a later allowance with control does
// not bring it back there.
void SessionConsent::narrow(customer::Allowance allowance) {
  std::lock_guard lock(mutex_);
  pre_.with_control = pre_.with_control && allowance.control;
  allowance_->set(allowance);
}

namespace {

template <class M>
ToHelper to_helper(M message) {
  ToHelper m;
  m.message = std::move(message);
  return m;
}

// The driver's output for the helper.
class HelperSink final : public customer::LoopSink {
 public:
  explicit HelperSink(SessionContext& context) : c_(context) {}
  // Works on a copy because the message is const. The recipient is cleared and the sender is set
  // from the `from` argument, replacing whatever the signal itself carried.
  void forward_signal(const std::string& from, const ses::Signal& signal) override {
    auto relayed = signal;
    relayed.to_participant_id.clear();
    relayed.from_participant_id = from;
    c_.helper().send(to_helper(std::move(relayed)));
  }
  // The list is kept in the context as well as sent, so it outlives this one message.
  void forward_ice_servers(const std::vector<ses::IceServer>& servers) override {
    c_.keep_ice_servers(servers);
    c_.helper().send(to_helper(agent_v1::IceServerList{servers}));
  }
  void state_changed() override { send_gate_state(c_); }

 private:
  SessionContext& c_;
};

class SessionRun;

// The helper's events on the message loop's thread, one at a time.
class HelperOwner final : public customer::OwnerSource {
 public:
  // Holds plain references, so it must not outlive the run or the link; run_connection() makes a
  // new one for each connection.
  HelperOwner(SessionRun& run, SignalLink& link) : run_(run), link_(link) {}
  bool poll(media::Instant now) override;
  std::optional<media::Instant> next_due() const override;

 private:
  SessionRun& run_;
  SignalLink& link_;
  bool ended_ = false;
};

class SessionRun {
 public:
  // host_ works on app_'s own state under app_'s mutex rather than on a copy. Its clock callback
  // captures this, so the object must stay where it was built.
  explicit SessionRun(SessionLoopInputs& in)
      : in_(in),
        c_(*in.context),
        app_(c_.state()),
        host_(engine::CustomerStateBinding{app_.customer_mutex(), app_.customer_unlocked(),
                                           [this] { return app_.session_clock_ms(); }},
              nullptr),
        sink_(c_),
        watch_(in.consent->allowance()) {}

  SessionLoopResult run() {
    // Lives until run() returns, so it spans reconnects as well as connections.
    GateRefresh refresh(in_.context, in_.timings.gate_every);
    for (;;) {
      auto attempt = connect();
      // Checked before the attempt's error, because an end made while connecting decides the
      // result even if the attempt failed. In that case finish() reports the end as not yet
      // carried.
      if (ended_here_) {
        // The person ended it while the attempt ran: a connection that came up still carries
        // the end to the server.
        if (attempt.ok()) close_with_end(**attempt);
        return finish();
      }
      if (!attempt.ok()) {
        const auto& error = attempt.error();
        // Before the first successful connection there is no session to resume, so any error,
        // transport or not, is returned as Failed instead of being retried.
        if (!connected_once_) {
          end_notice();
          return session_end::Failed{error};
        }
        // Only transport errors are retried, and only until offline() says the session is over.
        // Any other error after a first connection ends the session as the server's doing.
        if (error.code() == signal::SignalErrorCode::transport) {
          if (offline()) return finish();
          continue;
        }
        ended_by(EndKind::server);
        end_notice();
        return finish();
      }
      auto link = std::move(*attempt);
      const auto result = run_connection(*link);
      // Handed to the next connect() as the point reached so far. The maximum keeps it from moving
      // back when a new link has received nothing yet.
      last_seq_ = std::max(last_seq_, link->last_received_seq());
      if (result.kind == customer::LoopResult::Kind::ended) {
        close_with_end(*link);
        ended_by_server_or_time();
        return finish();
      }
      // These two close codes are final. Every other result that is not an end falls through to
      // offline() and a new attempt.
      if (result.kind == customer::LoopResult::Kind::closed_with_code && (result.code == 4403 || result.code == 4410)) {
        ended_by(EndKind::server);
        end_notice();
        return finish();
      }
      // The old link is destroyed before the wait, so it does not stay around while the next
      // attempt runs.
      link.reset();
      if (offline()) return finish();
    }
  }

  // One event of the helper during the session; true when it ended the session. The helper
  // runs as the person at the computer: its records and signals are forwarded as the person's
  // own word, and nothing here that guards the person against the technician rests on them
  // (the person's end, refusal or withdrawal only ever narrows what the session may do).
  bool on_event(HelperEvent& event, SignalLink& link) {
    if (std::holds_alternative<HelperGone>(event.what)) {
      helper_gone();
      return false;
    }
    auto& m = std::get<FromHelper>(event.what).message;
    if (auto* relayed = std::get_if<ses::Signal>(&m)) {
      link.send(signal::Payload(std::move(*relayed)));
    } else if (auto* answer = std::get_if<agent_v1::PromptAnswer>(&m)) {
      // An answer to another session's prompt must not change or end this one.
      if (answer->session_id != c_.session_id()) return false;
      if (!answer->allow) return end_at_computer(EndKind::end);
      // Narrow the consent first, then publish, so the published view is built after the change.
      in_.consent->answer(answer->control);
      app_.publish_view_if_changed();
    } else if (auto* lease = std::get_if<agent_v1::LeaseChanged>(&m)) {
      std::optional<std::string> holder;
      if (!lease->holder_participant_id.empty()) holder = lease->holder_participant_id;
      host_.set_lease_holder(holder);
      app_.publish_view_if_changed();
    } else if (auto* display = std::get_if<ses::DisplaySwitch>(&m)) {
      host_.report_display_switch(display->participant_id, display->display);
    } else if (auto* record = std::get_if<ses::FileTransferRecord>(&m)) {
      host_.record_file_transfer(*record);
    } else if (auto* privacy = std::get_if<ses::PrivacyChange>(&m)) {
      // Remembered so that helper_gone() can record privacy as switched off if the helper
      // disappears while it is on.
      if (privacy->on) privacy_holder_ = privacy->participant_id;
      else privacy_holder_.reset();
      app_.with_state([&](CustomerState& s) {
        s.privacy_changes.push_back({privacy->participant_id, privacy->on, privacy->reason.value});
      });
    } else if (auto* recording = std::get_if<ses::RecordingChange>(&m)) {
      feature_changed(FeatureKind::recording, recording->participant_id, recording->on, recording->reason.value);
    } else if (auto* sound = std::get_if<ses::SoundChange>(&m)) {
      feature_changed(FeatureKind::sound, sound->participant_id, sound->on, sound->reason.value);
    } else if (auto* previews = std::get_if<ses::PreviewsStarted>(&m)) {
      host_.report_previews_started(previews->participant_id);
    } else if (auto* window = std::get_if<ses::WindowOpened>(&m)) {
      host_.report_window_opened(window->participant_id, window->display);
    } else if (std::holds_alternative<agent_v1::EndedByPerson>(m)) {
      return end_at_computer(EndKind::end);
    } else if (std::holds_alternative<agent_v1::StoppedAllowing>(m)) {
      return end_at_computer(EndKind::withdraw);
    }
    return false;  // presence, a shown prompt
  }

  // The next event to handle in a session: those kept while offline first.
  std::optional<HelperEvent> next_event() {
    // Held events are older than those still in the channel, so draining them first keeps the
    // order in which the helper sent them.
    if (auto e = held_.pop()) return e;
    return in_.helper_events.try_recv();
  }
  AppState& app() { return app_; }
  const SessionLoopTimings& timings() const { return in_.timings; }

 private:
  // Blocks until the attempt has finished, even when the person ends the session meanwhile; the
  // stop and the notice to the helper are not delayed by that. The thread uses locals by
  // reference, so it must be joined before this returns.
  Result<std::unique_ptr<SignalLink>, signal::SignalError> connect() {
    // The attempt runs beside this thread, which keeps reading the helper's events meanwhile.
    using Outcome = Result<std::unique_ptr<SignalLink>, signal::SignalError>;
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    std::thread attempt([&] {
      try {
        promise.set_value(in_.connector.connect(last_seq_, app_.driver_wakeup()));
      } catch (...) {
        // An exception that left the thread would terminate the process. Turned into a transport
        // error, it is handled like a lost connection.
        promise.set_value(err(signal::SignalError::transport("connection attempt failed")));
      }
    });
    while (future.wait_for(in_.timings.helper_poll) != std::future_status::ready) {
      // Once the person has ended the session, later events are left unread in the channel.
      if (!ended_here_) (void)drain_while_offline();
    }
    attempt.join();
    return future.get();
  }

  customer::LoopResult run_connection(SignalLink& link) {
    // Sent from the second connection on; on the first there are no peers to restart.
    if (connected_once_) c_.helper().send(to_helper(agent_v1::RestartPeers{}));
    connected_once_ = true;
    offline_since_.reset();
    const auto& authenticated = link.authenticated();
    app_.with_state([&](CustomerState& s) {
      s.own_participant_id = authenticated.participant_id;
      // Grants and session id are set up only once, so a reconnect keeps the grants the session
      // already has.
      if (!s.session.grants) {
        s.session.grants.emplace(engine::GrantBinding::none);
        s.session_id = c_.session_id();
      }
      // A session that began closing while offline must not return to the session phase: its
      // grants are closed instead, and an ended phase is left as it is.
      if (s.closing) {
        engine::close_grant_table(*s.session.grants);
      } else if (s.phase != customer::Phase::ended) {
        s.set_phase(customer::Phase::session);
        s.notice.reset();
      }
      if (authenticated.session) customer::apply_session_snapshot(s, *authenticated.session);
    });
    app_.publish_view_if_changed();
    // From here these track only what is reported on this connection, so helper_gone() adds no
    // "off" record for something switched on during an earlier one.
    privacy_holder_.reset();
    features_on_.clear();

    HelperOwner owner(*this, link);
    customer::LoopInputs loop{app_, link, in_.keys, *app_.commands()};
    loop.sink = &sink_;
    loop.host = &host_;
    loop.allowance = &watch_;
    // Reads the consent at each call instead of once, so control taken away during the session
    // shows at the next read. The lambda keeps its own copy of the consent pointer.
    loop.pre_approval = [consent = in_.consent] { return std::optional<customer::PreApproval>(consent->pre_approval()); };
    loop.owner = &owner;
    return customer::run_customer_message_loop(loop);
  }

  // The reconnect rule; true when the session is over (ten minutes offline, or the person
  // ended it meanwhile).
  bool offline() {
    const auto now = Clock::now();
    // Set only by the first call after a drop and reset by run_connection(), so the limit counts
    // the whole outage, failed attempts included, and not each wait.
    if (!offline_since_) offline_since_ = now;
    app_.with_state([](CustomerState& s) {
      // Only a running session becomes reconnecting; any other phase, such as ended, is kept.
      if (s.phase == customer::Phase::session) s.set_phase(customer::Phase::reconnecting);
    });
    app_.publish_view_if_changed();
    if (now - *offline_since_ >= in_.timings.offline_limit) {
      ended_by(EndKind::offline);
      end_notice();
      return true;
    }
    const auto until = now + in_.timings.retry_every;
    while (Clock::now() < until) {
      HelperEvent e;
      const auto status = in_.helper_events.recv_until(until, e);
      if (status == transport::RecvStatus::Closed) {
        // A closed channel would return at once each time and make this loop spin, so the rest of
        // the wait is slept through.
        std::this_thread::sleep_until(until);
        break;
      }
      if (status == transport::RecvStatus::Item && on_event_offline(e)) return true;
    }
    return false;
  }

  // While no connection is up: what ends the session at the computer does so now; the rest
  // waits for the next connection.
  bool drain_while_offline() {
    while (auto e = in_.helper_events.try_recv())
      if (on_event_offline(*e)) return true;
    return false;
  }
  bool on_event_offline(HelperEvent& e) {
    if (std::holds_alternative<HelperGone>(e.what)) {
      helper_gone();
      return false;
    }
    const auto& m = std::get<FromHelper>(e.what).message;
    const auto* answer = std::get_if<agent_v1::PromptAnswer>(&m);
    // Ends and refusals are acted on here rather than held, so the person does not wait for a
    // connection. A refusal meant for another session falls through to push(), which discards it.
    if (std::holds_alternative<agent_v1::EndedByPerson>(m) ||
        (answer && !answer->allow && answer->session_id == c_.session_id()))
      return end_at_computer(EndKind::end);
    if (std::holds_alternative<agent_v1::StoppedAllowing>(m)) return end_at_computer(EndKind::withdraw);
    held_.push(std::move(e));
    return false;
  }

  // The person ended the session (or refused it, or stopped allowing access) at the computer:
  // the state stops and the helper is told to end at once; the server hears it as soon as a
  // connection carries it.
  bool end_at_computer(EndKind kind) {
    // Overwrites any earlier kind, unlike ended_by(): what the person did takes precedence.
    end_kind_ = kind;
    ended_here_ = true;
    // The state stops and is published before the End command is sent, so access ends here without
    // depending on the server.
    customer::stop_session_once(app_, std::nullopt);
    app_.publish_view_if_changed();
    end_notice();
    (void)app_.send_driver_command(customer::command::End{});
    return true;
  }

  // Who ended it, when the person did not (their end, read later in finish(), comes first).
  void ended_by(EndKind kind) {
    // The first cause wins. If the person withdrew and the server then reports an end, the kind
    // stays withdraw.
    if (end_kind_ == EndKind::other) end_kind_ = kind;
  }
  // The session ended on a connection: the server's reason says who, or the guest's end.
  void ended_by_server_or_time() {
    std::optional<std::int32_t> reason;
    bool expired = false;
    app_.with_state([&](CustomerState& s) {
      reason = s.server_end_reason;
      expired = s.ended_by == customer::EndedBy::expired;
    });
    // The server's reason goes before the local expiry. With neither, the kind stays as it was,
    // which may be EndKind::other.
    if (reason) ended_by(end_kind_for_server_reason(*reason));
    else if (expired) ended_by(EndKind::time_limit);
  }

  // A helper that is gone cannot report its features as off, so this records it for them. With
  // recording and sound on for one participant, two "off" changes are added, plus one for privacy
  // if someone held it. The session itself goes on.
  void helper_gone() {
    const std::uint8_t restarted = static_cast<std::uint8_t>(ses::RecordingReason::RECORDING_REASON_HELPER_RESTARTED);
    app_.with_state([&](CustomerState& s) {
      if (privacy_holder_)
        s.privacy_changes.push_back(
            {*privacy_holder_, false, static_cast<std::int32_t>(ses::PrivacyReason::PRIVACY_REASON_HELPER_RESTARTED)});
      for (const auto& [kind, id] : features_on_) s.session.feature_changes.push_back({kind, id, false, restarted});
    });
    privacy_holder_.reset();
    features_on_.clear();
    // The channel stays open: the helper started next in the console session (after a
    // restart or a switch of user) speaks on it through its own reader.
  }

  void feature_changed(FeatureKind kind, const std::string& participant, bool on, std::int32_t reason) {
    // Erasing before adding keeps each pair of feature and participant in the list once, so a
    // repeated "on" does not later produce two "off" records.
    std::erase(features_on_, std::make_pair(kind, participant));
    if (on) features_on_.emplace_back(kind, participant);
    app_.with_state([&](CustomerState& s) {
      s.session.feature_changes.push_back({kind, participant, on, static_cast<std::uint8_t>(reason)});
    });
    app_.publish_view_if_changed();
  }

  // Several paths reach this for the same end, for example end_at_computer() and then
  // close_with_end(); the flag makes the helper hear StopSession once.
  void end_notice() {
    if (end_notice_sent_) return;
    end_notice_sent_ = true;
    c_.helper().send(to_helper(agent_v1::StopSession{}));
  }

  // The session is over while a connection is up: the end goes out when it was stopped here,
  // then the connection closes.
  void close_with_end(SignalLink& link) {
    // EndSession goes out only if the state was stopped on this side. When the server ended the
    // session, the link is just closed.
    const bool stopped = app_.stop().stopped_once();
    close_link(link, stopped);
    // Stays true once set, so finish() does not report an end as undelivered after a connection
    // has carried it.
    end_carried_ = end_carried_ || stopped;
    end_notice();
  }

  SessionLoopResult finish() {
    // Skipped when the person already ended it through end_at_computer(), which has set the kind.
    // Otherwise events still waiting may override the server's reason: an end followed by a
    // withdrawal gives withdraw, and a withdrawal stops the search.
    if (!ended_here_) {
      // What the person did just before the end still says how it ended.
      while (auto e = next_waiting()) {
        if (std::holds_alternative<HelperGone>(e->what)) continue;
        const auto& m = std::get<FromHelper>(e->what).message;
        const auto* answer = std::get_if<agent_v1::PromptAnswer>(&m);
        if (std::holds_alternative<agent_v1::EndedByPerson>(m) ||
            (answer && !answer->allow && answer->session_id == c_.session_id()))
          end_kind_ = EndKind::end;
        if (std::holds_alternative<agent_v1::StoppedAllowing>(m)) {
          end_kind_ = EndKind::withdraw;
          break;
        }
      }
    }
    return session_end::Finished{end_kind_, ended_here_ && !end_carried_, held_.dropped()};
  }
  std::optional<HelperEvent> next_waiting() { return next_event(); }

  // Refers to the parameter of run_session_loop(), which outlives this object.
  SessionLoopInputs& in_;
  SessionContext& c_;
  AppState& app_;
  engine::CustomerHost host_;
  HelperSink sink_;
  customer::AllowanceWatch watch_;
  bool connected_once_ = false;
  bool ended_here_ = false;
  bool end_carried_ = false;  // an EndSession went out on a connection
  bool end_notice_sent_ = false;
  // Empty while a connection is up.
  std::optional<Clock::time_point> offline_since_;
  std::uint64_t last_seq_ = 0;
  EndKind end_kind_ = EndKind::other;
  // Its initializer reads c_, so c_ has to be declared earlier in the class.
  OfflineBacklog held_{c_.session_id()};
  std::optional<std::string> privacy_holder_;
  std::vector<std::pair<FeatureKind, std::string>> features_on_;
};

bool HelperOwner::poll(media::Instant) {
  if (ended_) return false;
  // The helper waits while the server is slow to take what it already sent.
  if (link_.queued_bytes() >= kSignalBacklogBytes) return false;
  auto e = run_.next_event();
  if (!e) return false;
  if (run_.on_event(*e, link_)) ended_ = true;
  return true;
}

// Asks to be polled again after helper_poll, measured on the app's clock, which bounds how long a
// helper event waits in an idle loop. After the end there is nothing left to wake for.
std::optional<media::Instant> HelperOwner::next_due() const {
  if (ended_) return std::nullopt;
  return run_.app().clock().now() + run_.timings().helper_poll;
}

}  // namespace

SessionLoopResult run_session_loop(SessionLoopInputs in) {
  SessionRun run(in);
  return run.run();
}

// Tries to bring an end to the server on a connection of its own. True means EndSession was queued
// and the link closed, not that the server confirmed it. Errors other than transport stop it at
// once.
bool deliver_end(SessionConnector& connector, const SessionLoopTimings& timings, const std::function<bool()>& give_up) {
  const auto until = Clock::now() + timings.offline_limit;
  const auto stop = [&] { return give_up && give_up(); };
  for (;;) {
    if (stop()) return false;
    auto attempt = connector.connect(0, std::make_shared<customer::Wakeup>());
    if (attempt.ok()) {
      close_link(**attempt, true);
      return true;
    }
    if (attempt.error().code() != signal::SignalErrorCode::transport) return false;
    const auto next = Clock::now() + timings.retry_every;
    // Stops early if the next try would fall past the limit. With a limit of 600 s and a retry
    // every 5 s, a failure at 596 s gives 601 s and returns false without waiting.
    if (next >= until) return false;
    while (Clock::now() < next) {
      if (stop()) return false;
      // Sleeps in slices of at most 50 ms so that give_up is noticed soon during a long retry
      // pause.
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), next - Clock::now()));
    }
  }
}

void apply_policy_to_session(SessionConsent* consent, SessionContext& context,
                             const std::optional<EffectivePolicy>& policy, bool present) {
  if (consent) {
    const auto now = consent->allowance()->get();
    // No policy counts as nothing allowed. Control also needs view, so a policy with control but
    // without view yields neither.
    const bool view = now.view && policy && policy->view;
    consent->narrow(customer::Allowance{view, view && now.control && policy->control});
  }
  apply_policy_settings(context, file_saving_mode_for(policy, present), feature_flags_for(policy));
}

}  // namespace vq::agent

namespace vq::agent {

// Without a policy at request time all three permissions start false, and changed() can only lower
// them, so they stay false.
SessionPolicy::SessionPolicy(std::optional<EffectivePolicy> at_request)
    : view_(at_request && at_request->view),
      control_(at_request && at_request->control),
      silence_connects_(at_request && at_request->consent_mode != core::ConsentMode::always_ask),
      newest_(std::move(at_request)) {}

void SessionPolicy::changed(const std::optional<EffectivePolicy>& policy) {
  std::shared_ptr<SessionContext> context;
  bool present = true;
  {
    std::lock_guard lock(mutex_);
    // These flags only go down. If one policy removes control and the next allows it again,
    // control_ stays false. view_ is updated first because control_ depends on it.
    view_ = view_ && policy && policy->view;
    control_ = control_ && view_ && policy->control;
    silence_connects_ = silence_connects_ && policy && policy->consent_mode != core::ConsentMode::always_ask;
    // Kept as it is, not intersected, so file saving and feature flags follow the latest policy
    // even where it is looser.
    newest_ = policy;
    if (consent_) {
      const auto now = consent_->allowance()->get();
      const bool view = now.view && view_;
      consent_->narrow(customer::Allowance{view, view && now.control && control_});
    }
    context = context_;
    present = present_;
  }
  // Outside the lock: the context sends the gate when its settings changed.
  if (context) apply_policy_settings(*context, file_saving_mode_for(policy, present), feature_flags_for(policy));
}

// The newest policy is copied under the lock and applied after it, so a context attached late
// still starts with current settings.
void SessionPolicy::attach(std::shared_ptr<SessionContext> context, bool present) {
  std::optional<EffectivePolicy> newest;
  {
    std::lock_guard lock(mutex_);
    context_ = context;
    present_ = present;
    newest = newest_;
  }
  (void)context->set_policy_settings(file_saving_mode_for(newest, present), feature_flags_for(newest));
}

// Checks a consent again against policy changes since the request. Consent for view and control
// with control_ now false comes back as view only; without view nothing is left. Consent that came
// from silence also needs every policy so far to have permitted that.
std::optional<Consent> SessionPolicy::still_allowed(Consent consent, bool from_silence) const {
  std::lock_guard lock(mutex_);
  if (from_silence && !silence_connects_) return std::nullopt;
  const bool view = consent.view && view_;
  if (!view) return std::nullopt;
  return Consent{true, consent.control && control_};
}

// Runs under the same lock as changed(), so a policy change is either already in view_ and
// control_ or finds consent_ set and narrows it; none falls in between.
std::shared_ptr<SessionConsent> SessionPolicy::join(std::string technician_participant_id, Consent consent) {
  std::lock_guard lock(mutex_);
  const bool view = consent.view && view_;
  const bool control = view && consent.control && control_;
  consent_ = std::make_shared<SessionConsent>(customer::PreApproval{std::move(technician_participant_id), true, control},
                                              customer::Allowance{view, control});
  return consent_;
}

std::shared_ptr<SessionConsent> SessionPolicy::consent() const {
  std::lock_guard lock(mutex_);
  return consent_;
}

std::optional<EffectivePolicy> SessionPolicy::newest() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

}  // namespace vq::agent
