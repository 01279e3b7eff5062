/*
 * Carries a running session: one thread loops over signalling events, the person's commands,
 * outgoing engine signals and a one-second tick, plus an allowance watch and an owner when these
 * are given. Incoming events are applied to CustomerState by the free functions further down,
 * which check session, keys and participants; answers and reports go back over the SignalLink.
 * flush_session_reports collects what the state and the host have queued and sends it, on each
 * tick and before the loop ends by a command, a server end or a shutdown. Messages that need a
 * newer protocol are held against the link's negotiated minor. The loop runs until a source sets
 * its result.
 */
#include "vq-customer/message_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

#include "vq-customer/chat.hpp"
#include "vq-customer/consent.hpp"
#include "vq-proto/wire.hpp"

namespace vq::customer {

namespace {

using engine::FeatureEntry;
using engine::FeatureKind;

template <class M>
signal::Payload payload_of(M message) {
  signal::Payload p;
  p.emplace<M>(std::move(message));
  return p;
}

// One generator is shared by all callers, so the mutex guards its state. Both bounds are included.
std::uint32_t random_in(std::uint32_t low, std::uint32_t high) {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<std::uint32_t>(low, high)(generator);
}

// Pending and approved participants count as active; a participant in any other status is
// forgotten after a snapshot.
bool active_status(const ses::Participant& p) {
  return p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING ||
         p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED;
}

ses::Signal outgoing_signal(const engine::OutgoingSignal& out) {
  ses::Signal s;
  s.to_participant_id = out.participant;
  switch (out.kind) {
    case engine::SignalKind::sdp_offer: s.set_sdp_offer(out.payload); break;
    case engine::SignalKind::sdp_answer: s.set_sdp_answer(out.payload); break;
    case engine::SignalKind::ice_candidate: s.set_ice_candidate(out.payload); break;
    case engine::SignalKind::check_request: s.set_check_request(out.payload); break;
    case engine::SignalKind::check_commitment: s.set_check_commitment(out.payload); break;
  }
  return s;
}

// One kind's request upkeep; the changes for record_feature_changes.
std::vector<std::optional<engine::FeatureChange>> feature_upkeep(CustomerState& s, FeatureKind kind,
                                                                 std::uint64_t now) {
  // Drops entries whose time or right has run out. It only edits the feature state and returns the
  // changes; the caller passes them to record_feature_changes in the same state update.
  auto& f = s.session.feature(kind);
  std::vector<ParticipantId> allowed;
  for (const auto& p : s.participants)
    if (engine::grant_allows_feature(s.session, kind, p.participant_id, now)) allowed.push_back(p.participant_id);

  // The first pending id that is still asking owns the question. Others behind it are not timed
  // until they move to the front.
  std::optional<ParticipantId> asker;
  for (const auto& id : f.pending) {
    auto e = f.participants.find(id);
    if (e != f.participants.end() && e->second == FeatureEntry::asking) {
      asker = id;
      break;
    }
  }
  // A new asker, or none, restarts the question with fresh times. The same asker keeps the old
  // record, so repeated calls do not extend the time to answer.
  if (asker != f.question.participant) f.question = engine::FeatureQuestion{asker, now};

  const bool active = s.session_live();
  // Gives 0 instead of wrapping around when t lies after now: with now 1000 and t 1200 nothing has
  // elapsed.
  const auto since = [&](std::uint64_t t) { return now > t ? now - t : 0; };
  std::vector<std::optional<engine::FeatureChange>> changes;
  for (auto it = f.participants.begin(); it != f.participants.end();) {
    const ParticipantId id = it->first;
    const bool on = it->second == FeatureEntry::on;
    std::optional<std::uint8_t> reason;
    bool unseen = false;
    if (!active) {
      reason = engine::kFeatureReasonEnded;
    } else if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) {
      reason = engine::kFeatureReasonNotAllowed;
    } else if (!on && asker == id) {
      const auto& q = f.question;
      // Three timers apply to the front question. Not on screen, it is declined kFeatureAnswerMs
      // after it began; on screen with a mark, the same span counts from mark_at; on screen
      // without a mark, it is dropped as unseen after kFeatureNotSeenMs.
      if (!q.on_screen && since(q.since) >= kFeatureAnswerMs) {
        reason = engine::kFeatureReasonCustomerDeclined;
      } else if (q.on_screen && q.mark && since(q.mark_at) >= kFeatureAnswerMs) {
        reason = engine::kFeatureReasonCustomerDeclined;
      } else if (q.on_screen && !q.mark && since(q.since) >= kFeatureNotSeenMs) {
        unseen = true;
      }
    }
    if (!reason && !unseen) {
      ++it;
      continue;
    }
    // erase returns the next iterator, so only the branch that keeps an entry advances by itself.
    it = f.participants.erase(it);
    std::erase(f.pending, id);
    if (unseen) {
      // An unseen question is not the person's refusal: the id goes to not_shown and no change is
      // reported for it.
      f.not_shown.insert(id);
    } else if (on || *reason == engine::kFeatureReasonCustomerDeclined) {
      // A feature that was on is reported whatever the reason. A mere request is reported only
      // when it counts as declined; one that ended with the session or the grant goes quietly.
      changes.push_back(engine::FeatureChange{kind, id, false, *reason});
    }
    changes.push_back(std::nullopt);
  }
  return changes;
}

// Polls its sources in turn, one item per pass, and sleeps only after a pass in which none had
// anything. Handlers end the loop by setting result_ and run on the calling thread, one after
// another.
class Loop {
 public:
  explicit Loop(LoopInputs& in)
      : in_(in), app_(in.app), tick_(app_.clock().now(), std::chrono::seconds(1), Interval::Missed::delay) {
    // The desktop app's four sources, then the owner's optional ones.
    sources_ = {Source::events, Source::commands, Source::outgoing, Source::tick};
    if (in_.allowance) {
      // The allowance wakes the same wakeup the loop sleeps on, so a change is picked up without
      // waiting for the tick.
      in_.allowance->allowance->watch(app_.driver_wakeup());
      sources_.push_back(Source::allowance);
    }
    if (in_.owner) sources_.push_back(Source::owner);
  }

  LoopResult run() {
    auto& wakeup = *app_.driver_wakeup();
    const std::size_t n = sources_.size();
    for (;;) {
      // Read before polling, so work that arrives after a source was found empty changes the
      // generation and the wait below returns for it.
      const auto seen = wakeup.generation();
      bool handled = false;
      // Starts at first_ and stops at the first source that did something. With four sources and
      // first_ at 1 the order is 1, 2, 3, 0.
      for (std::size_t k = 0; k < n && !handled && !result_; ++k) handled = poll(sources_[(first_ + k) % n]);
      // Moving the start on each pass keeps a source that always has work, such as a flood of
      // events, from starving the others.
      first_ = (first_ + 1) % n;
      if (result_) return *result_;
      if (handled) continue;
      // Looked at only after a pass that found nothing, so work already waiting is handled before
      // the loop ends, and the last reports are flushed.
      if (app_.waits().is_shut_down()) {
        flush_session_reports(app_, in_.link, in_.host);
        return LoopResult{LoopResult::Kind::ended, std::nullopt};
      }
      // Sleeps no longer than the next tick, or the owner's next due time if that is earlier.
      auto deadline = tick_.due();
      if (in_.owner)
        if (auto due = in_.owner->next_due()) deadline = std::min(deadline, *due);
      app_.waits().wait(wakeup, seen, deadline);
    }
  }

 private:
  enum class Source { events, commands, outgoing, tick, allowance, owner };

  bool poll(Source source) {
    switch (source) {
      case Source::events: {
        if (events_done_) return false;
        auto event = in_.link.next_event();
        if (!event) {
          // An empty queue alone means try later. Only when the link has also ended does the loop
          // finish as closed.
          if (in_.link.events_ended()) {
            events_done_ = true;
            result_ = LoopResult{LoopResult::Kind::closed, std::nullopt};
            return true;
          }
          return false;
        }
        std::visit([&](auto& e) { on_event(e); }, *event);
        return true;
      }
      case Source::commands: {
        auto c = in_.commands.try_pop();
        if (!c) {
          // Every sender is gone: nobody can end the session any more but this loop.
          if (!in_.commands.ended()) return false;
          command::End end;
          on_command(end);
          return true;
        }
        std::visit([&](auto& cmd) { on_command(cmd); }, *c);
        return true;
      }
      case Source::outgoing: {
        if (!in_.outgoing) return false;
        auto out = in_.outgoing->try_pop();
        if (!out) return false;
        // Check signals are dropped when the other side's protocol is too old for them. The item
        // is still consumed and counts as handled.
        const bool check = out->kind == engine::SignalKind::check_request || out->kind == engine::SignalKind::check_commitment;
        if (!check || minor() >= min_minor::check_signals) send(outgoing_signal(*out));
        return true;
      }
      case Source::tick:
        if (!tick_.take(app_.clock().now())) return false;
        tick();
        return true;
      case Source::allowance: {
        auto& watch = *in_.allowance;
        const auto [value, generation] = watch.allowance->read();
        // An unchanged generation means this value was already judged, so each change seen here is
        // handled once.
        if (generation == watch.seen) return false;
        watch.seen = generation;
        on_allowance(value);
        return true;
      }
      case Source::owner:
        return in_.owner->poll(app_.clock().now());
    }
    return false;
  }

  std::uint32_t minor() const { return in_.link.negotiated_minor(); }
  template <class M>
  void send(M message) {
    in_.link.send(payload_of(std::move(message)));
  }
  void state_changed() {
    if (in_.sink) in_.sink->state_changed();
    tell_share_failure();
  }
  // Without an engine nobody gets an offer: each technician who may see the screen is told
  // instead, once while they stay one on this connection (again after they left and came back).
  // So is a capture that stopped during the session, while it stays stopped (again when it
  // stops anew).
  void tell_share_failure() {
    // A failure known from the start takes precedence over a capture that stopped during the
    // session.
    auto failure = in_.share_failure;
    if (!failure) failure = app_.with_state([](CustomerState& s) { return s.capture_stopped; });
    // A different failure, or the end of one, empties the told list, so the next failure reaches
    // everybody again.
    if (failure != told_failure_) {
      told_failure_ = failure;
      told_.clear();
    }
    if (!failure) return;
    const auto now = app_.session_clock_ms();
    // Sorted because told_ is searched by binary search on the next call.
    auto recipients = app_.with_state([&](CustomerState& s) { return engine::list_connected_participants(s.session, now); });
    std::sort(recipients.begin(), recipients.end());
    for (const auto& id : recipients) {
      if (std::binary_search(told_.begin(), told_.end(), id)) continue;
      ses::Signal signal;
      signal.to_participant_id = id;
      signal.set_share_unavailable(engine::share_unavailable_message(*failure));
      send(std::move(signal));
    }
    // Replaced by the present recipients, not added to. With a and b told and b and c now
    // connected, only c gets the message; a is no longer listed and would be told again on return.
    told_ = std::move(recipients);
  }
  template <class F>
  void change(F&& f) {
    app_.with_state(std::forward<F>(f));
    app_.publish_view_if_changed();
  }

  // Signalling events.
  void on_event(signal::event::SessionUpdate& e) {
    // Asked before the state update, so the callback does not run inside it. A count of 0 leaves
    // the known monitor count as it is.
    const std::uint32_t count = in_.display_count ? in_.display_count() : 0;
    bool ours = false;
    change([&](CustomerState& s) {
      ours = apply_session_snapshot(s, e.snapshot);
      if (ours && count != 0) {
        s.monitors.count = count;
        if (count < 2) s.monitors.current.reset();
      }
    });
    // A snapshot of another session changes nothing, so neither the hook nor the pre-approval nor
    // the sink hears of it.
    if (!ours) return;
    if (in_.on_snapshot) in_.on_snapshot(e.snapshot);
    if (in_.pre_approval) refresh_requests(app_, in_.link, in_.pre_approval(), current_allowance());
    state_changed();
  }
  // The owner narrowed (or widened) the allowance: whoever holds more than it permits now is
  // judged again at once. A wider allowance gives nobody more by itself.
  void on_allowance(Allowance value) {
    const DecisionTime now{app_.session_clock_ms(), app_.wall_ms()};
    // The decisions are made in one state update and sent after it, once the view has been
    // published.
    const auto made = app_.with_state([&](CustomerState& s) { return rejudge_for_allowance(s, value, now); });
    app_.publish_view_if_changed();
    for (const auto& d : made) send(ses::ConsentDecision{d.participant, d.approve, d.can_view, d.can_control});
    state_changed();
  }
  Allowance current_allowance() const { return in_.allowance ? in_.allowance->allowance->get() : Allowance{}; }
  void on_event(signal::event::GrantUpdate& e) {
    const auto now = app_.session_clock_ms();
    change([&](CustomerState& s) { apply_grant_update(s, e.update, in_.keys, now); });
    state_changed();
  }
  void on_event(signal::event::IceServers& e) {
    if (in_.sink) in_.sink->forward_ice_servers(e.servers.servers);
  }
  void on_event(signal::event::Signal& e) {
    if (in_.sink && e.signal.payload_case() != ses::Signal::PayloadCase::not_set)
      in_.sink->forward_signal(e.signal.from_participant_id, e.signal);
  }
  void on_event(signal::event::SessionEnded& e) {
    // The reason is recorded first, so the state is already finished when the last reports are
    // collected; then the loop ends.
    end_for_reason(app_, e.reason.value);
    flush_session_reports(app_, in_.link, in_.host);
    result_ = LoopResult{LoopResult::Kind::ended, std::nullopt};
  }
  void on_event(signal::event::ChatMessage& e) {
    const auto now = app_.session_clock_ms();
    const bool taken = app_.with_state([&](CustomerState& s) { return chat_received(s, std::move(e.message), now); });
    // A line left out changes only the count of those, which the next tick publishes: a flood
    // costs no View per line.
    if (taken) app_.publish_view_if_changed();
  }
  void on_event(signal::event::ChatHistory& e) {
    const auto now = app_.session_clock_ms();
    // The first history of a connection is the server's catch-up as it joins the session.
    const auto kind = history_seen_ ? ChatHistoryKind::later : ChatHistoryKind::catch_up;
    history_seen_ = true;
    change([&](CustomerState& s) { chat_history(s, std::move(e.messages), now, kind); });
  }
  void on_event(signal::event::ErrorReply& e) {
    change([&](CustomerState& s) { chat_refused(s, e.message); });
  }
  // The connection is gone, so nothing is flushed here. A close code is passed on to the caller,
  // which can tell it from a plain close.
  void on_event(signal::event::Closed& e) {
    events_done_ = true;
    result_ = e.code ? LoopResult{LoopResult::Kind::closed_with_code, e.code}
                     : LoopResult{LoopResult::Kind::closed, std::nullopt};
  }
  void on_event(signal::event::GuestCheck& e) {
    change([&](CustomerState& s) { apply_guest_check(s, e.participant_id, e.number); });
  }
  void on_event(signal::event::ControlAsked& e) {
    const auto now = app_.session_clock_ms();
    change([&](CustomerState& s) { apply_control_asked(s, e.participant_id, now); });
  }

  // The person's commands.
  void on_command(command::Decide& d) {
    send(ses::ConsentDecision{d.participant, d.approve, d.can_view, d.can_control});
    state_changed();
  }
  void on_command(command::Restrict& r) { send(ses::RestrictControl{r.participant.value_or("")}); }
  void on_command(command::SendChat& c) {
    // An older server cannot take the message, so the line is marked as not sent instead of
    // vanishing.
    if (minor() >= min_minor::chat_send) {
      send(ses::ChatSend{c.text, c.client_id});
    } else {
      change([&](CustomerState& s) { chat_not_sent(s, c.client_id); });
    }
  }
  // Sent only when the protocol knows it; otherwise the answer has no effect on the wire.
  void on_command(command::AnswerControl& a) {
    if (minor() >= min_minor::control_answer)
      send(ses::ControlAnswer{a.participant, a.allowed, a.retry_after, a.never});
  }
  // Reports go out before the result ends the loop, since no later tick would send them.
  void on_command(command::End&) {
    flush_session_reports(app_, in_.link, in_.host);
    result_ = LoopResult{LoopResult::Kind::ended, std::nullopt};
  }
  // These commands belong to the screens before a session and are consumed without effect. The
  // empty handlers are needed because std::visit must accept every alternative.
  void on_command(command::SubmitCode&) {}
  void on_command(command::ShareScreen&) {}
  void on_command(command::ShareAnswer&) {}

  // Once a second: flush reports, tell late viewers of a share failure, log dropped chat, and
  // check the guest time limit and the stop signal.
  void tick() {
    flush_session_reports(app_, in_.link, in_.host);
    tell_share_failure();
    const auto wall = app_.wall_ms();
    std::uint64_t dropped = 0;
    const bool expired = app_.with_state([&](CustomerState& s) {
      dropped = s.chat_dropped;
      // An end time of 0 means none is known yet. The session expires when the wall clock reaches
      // it: with 5000, a clock of 4999 goes on and 5000 ends it.
      if (!s.guest || s.guest->ends_at_ms == 0 || s.guest->ends_at_ms > wall) return false;
      // An earlier cause is kept, so running out of time does not overwrite it.
      if (!s.ended_by) s.ended_by = EndedBy::expired;
      return true;
    });
    // A flood is logged at most once a second, not line by line.
    if (dropped != dropped_logged_) {
      std::fprintf(stderr, "velmarquin: %llu chat lines dropped for coming too fast (%llu in all)\n",
                   static_cast<unsigned long long>(dropped - dropped_logged_), static_cast<unsigned long long>(dropped));
      dropped_logged_ = dropped;
    }
    if (expired) {
      app_.publish_view_if_changed();
      stop_session_once(app_, std::nullopt);
    }
    app_.publish_view_if_changed();
    // Checked after the expiry handling, so a stop raised there can end the loop in the same tick.
    if (app_.stop().stopped_once()) {
      result_ = LoopResult{LoopResult::Kind::ended, std::nullopt};
      return;
    }
    state_changed();
  }

  // A reference to the caller's inputs, which must outlive the loop; run_customer_message_loop
  // holds them as its parameter.
  LoopInputs& in_;
  AppState& app_;
  Interval tick_;
  std::vector<Source> sources_;
  std::size_t first_ = 0;
  // Once set, the link is not asked for events again.
  bool events_done_ = false;
  std::optional<LoopResult> result_;
  std::uint64_t dropped_logged_ = 0;
  bool history_seen_ = false;
  std::vector<ParticipantId> told_;  // of the share failure, sorted
  std::optional<engine::ShareFailure> told_failure_;  // what they were told
};

}  // namespace

// Brings the state in line with the server's view of the session. Returns false and leaves
// everything alone when the snapshot is for another session id.
bool apply_session_snapshot(CustomerState& s, const ses::SessionSnapshot& snap) {
  if (snap.session_id != s.session_id) return false;
  const bool guest = s.guest.has_value();
  if (!guest) {
    if (!snap.organization_name.empty()) {
      const auto verification = verification_from_snapshot(snap.organization_verification.value);
      OrganizationInfo o;
      o.name = snap.organization_name;
      o.verification = verification;
      if (verification == Verification::personal && !snap.personal_email.empty()) o.email = snap.personal_email;
      // The branding is carried over from the redeemed code, because the new record is filled from
      // the snapshot without it.
      if (s.organization) o.branding = s.organization->branding;
      s.organization = std::move(o);
      if (verification == Verification::personal && s.session_kind == kOrganizationCode)
        s.session_kind = kPersonalAccountCode;
    }
  } else if (snap.ends_at != 0 && (s.guest->ends_at_ms == 0 || s.guest->ends_at_ms > snap.ends_at)) {
    // The end time is taken when none is known and afterwards only moves earlier: after 5000, a
    // snapshot with 4000 is taken and one with 6000 is ignored.
    s.guest->ends_at_ms = snap.ends_at;
  }
  // Clipboard and file transfer stay off in a guest session, whatever the snapshot says.
  s.clipboard_allowed = snap.clipboard_allowed && !guest;
  s.file_transfer_allowed = snap.file_transfer_allowed && !guest;
  s.free_for_all = snap.input_policy == ::velmarquin::input::v1::InputPolicy::INPUT_POLICY_FREE_FOR_ALL;

  std::vector<ses::Participant> kept;
  for (const auto& p : snap.participants) {
    if (guest) {
      if (p.kind != ses::ParticipantKind::PARTICIPANT_KIND_GUEST) continue;
      // Until a guest is bound every guest is kept; from then on only that one. In other sessions
      // only technicians are kept.
      if (s.guest->participant && *s.guest->participant != p.participant_id) continue;
    } else if (p.kind != ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN) {
      continue;
    }
    kept.push_back(p);
  }
  s.set_participants(std::move(kept));
  for (const auto& p : s.participants)
    if (!active_status(p)) forget_participant(s, p.participant_id);
  return true;
}

// Applies revocations, then adds the grants that pass every check. Returns false only when there
// is no grant table; a rejected grant is skipped without affecting the others.
bool apply_grant_update(CustomerState& s, const ses::GrantUpdate& update, const std::vector<app::VerifyingKey>& keys,
                        std::uint64_t now_ms) {
  auto& table = s.session.grants;
  if (!table) return false;
  const auto& revoked = update.revoked_participant_ids;
  for (const auto& id : revoked) {
    table->grants.erase(id);
    table->consents.erase(id);
  }
  // A closed table takes no new grants, but the revocations above have already been applied to it.
  if (!table->closed) {
    // A guest session's table is bound to one participant (bound yet or not): no extra rights.
    const bool extra_rights = table->binding == engine::GrantBinding::none;
    for (const auto& signed_grant : update.grants) {
      auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.key_id() == signed_grant.key_id; });
      if (key == keys.end() || signed_grant.signature.size() != 64) continue;
      // The signature is checked over the raw bytes before they are decoded, so no field of an
      // unverified grant is acted on.
      if (!key->verify(signed_grant.grant, signed_grant.signature)) continue;
      auto grant = proto::decode_message<ses::Grant>(signed_grant.grant);
      // The grant must name this session and have a positive lifetime. This also keeps the
      // subtraction below from wrapping around.
      if (!grant.ok() || grant->session_id != s.session_id || grant->issued_at >= grant->expires_at) continue;
      // A participant revoked in this very update gets no grant back from it.
      if (std::find(revoked.begin(), revoked.end(), grant->participant_id) != revoked.end()) continue;
      // Only the length of the grant is taken from the server's clock, capped at kGrantTrustMs,
      // and it is counted from the local now_ms. Issued at 1000 and expiring at 1500, with now_ms
      // 9000 and a cap of at least 500, it runs out at 9500.
      const auto length = std::min<std::uint64_t>(grant->expires_at - grant->issued_at, kGrantTrustMs);
      // Stops at the largest value instead of wrapping to an expiry in the past.
      const auto expires = now_ms > std::numeric_limits<std::uint64_t>::max() - length
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now_ms + length;
      const bool view = grant->can_view;
      std::uint8_t flags = 0;
      if (extra_rights) {
        if (grant->can_transfer_files) flags |= engine::kGrantTransferFiles;
        // Hiding the screen needs view and control as well. Apart from file transfer, each extra
        // right depends on view.
        if (view && grant->can_control && grant->can_hide_screen) flags |= engine::kGrantHideScreen;
        if (view && grant->can_record) flags |= engine::kGrantRecord;
        if (view && grant->can_hear) flags |= engine::kGrantHear;
        if (view && grant->can_see_windows) flags |= engine::kGrantSeeWindows;
      }
      // Replaces any earlier record of the participant, so a renewed grant can extend, shorten or
      // narrow the rights.
      table->grants[grant->participant_id] = engine::GrantRecord{expires, flags, view, view && grant->can_control};
    }
  }
  for (const auto& id : revoked) {
    // A revoked participant also loses the local approval, and an open control question from them
    // is withdrawn.
    s.allowed.erase(id);
    if (s.see_first_ask.ask && s.see_first_ask.ask->participant == id) s.see_first_ask.ask.reset();
  }
  return true;
}

// Binds the first participant seen as the guest and sets up the number check for them. Without a
// guest record it does nothing.
void apply_guest_check(CustomerState& s, const ParticipantId& participant, std::uint32_t number) {
  if (!s.guest) return;
  auto& g = *s.guest;
  // Keeps the number to two digits like the decoys: 5 becomes 10 and 150 becomes 99.
  const std::uint32_t right = std::clamp<std::uint32_t>(number, 10, 99);
  if (!g.participant || *g.participant == participant) {
    g.participant = participant;
    // With a participant bound, the code is no longer kept in the record.
    g.code.reset();
    // The same number arriving again during a pending check keeps the choices and their order, so
    // they do not move while the person is choosing.
    if (!g.check.pending() || g.check.right != right) {
      g.check.right = right;
      g.check.matched = false;
      std::uint32_t first = 0, second = 0;
      // Redrawn until all three numbers differ. With 90 possible values and at most two excluded,
      // this ends quickly.
      do first = random_in(10, 99); while (first == right);
      do second = random_in(10, 99); while (second == right || second == first);
      const std::uint32_t at = random_in(0, 2);
      std::array<std::uint32_t, 2> decoys{first, second};
      // Puts the right number at place at and fills the rest with decoys in order. For 42 at place
      // 1 with decoys 17 and 63 the choices are 17, 42, 63.
      for (std::uint32_t k = 0, d = 0; k < 3; ++k) g.check.choices[k] = k == at ? right : decoys[d++];
    }
  }
  // Uses the bound guest, not the participant of this event, so an event for somebody else cannot
  // change who stays in the list.
  const ParticipantId guest_id = *g.participant;
  std::vector<ses::Participant> kept;
  for (const auto& p : s.participants)
    if (p.participant_id == guest_id) kept.push_back(p);
  s.set_participants(std::move(kept));
  if (!s.closing && (s.phase == Phase::share_code || s.phase == Phase::session)) s.set_phase(Phase::session);
  s.sync_guest_check();
}

// Notes a request for control as a pending question. Outside guest sessions it counts only for
// someone who may view but not control, with a personal account code, while the session is
// showing.
void apply_control_asked(CustomerState& s, const ParticipantId& participant, std::uint64_t now_ms) {
  if (!s.guest) {
    auto a = s.allowed.find(participant);
    if (a != s.allowed.end() && a->second.view && !a->second.control && s.session_kind == kPersonalAccountCode &&
        !s.closing && s.phase == Phase::session)
      note_pending_ask(s.see_first_ask, participant, true, now_ms);
    return;
  }
  auto& g = *s.guest;
  // In a guest session the question is noted only after the number check has matched, and only for
  // the bound guest.
  if (g.check.matched && g.participant && *g.participant == participant)
    note_pending_ask(g.control_ask, participant, true, now_ms);
}

// Answers waiting requests from a pre-approval. Without one, or when the allowance forbids
// viewing, nothing is sent and the requests stay for the person to decide.
void refresh_requests(AppState& app, SignalLink& link, const std::optional<PreApproval>& pre, Allowance allowance) {
  const auto pending = app.with_state([](CustomerState& s) {
    std::vector<ParticipantId> ids;
    for (const auto& p : s.participants)
      if (p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING && p.online &&
          !s.allowed.count(p.participant_id))
        ids.push_back(p.participant_id);
    return ids;
  });
  app.publish_view_if_changed();
  if (!allowance.view || !pre || !pre->approve) return;
  const auto now = app.session_clock_ms();
  const auto wall = app.wall_ms();
  for (const auto& id : pending) {
    // Refusal is the default, so a pre-approval naming p1 also refuses a waiting p2. The named one
    // gets control only if both the pre-approval and the allowance permit it, otherwise view.
    DecisionLevel level = DecisionLevel::refuse;
    if (!pre->participant.empty() && id == pre->participant)
      level = allowance.control && pre->with_control ? DecisionLevel::control : DecisionLevel::view;
    const auto made = app.with_state([&](CustomerState& s) { return apply_decision(s, id, level, {now, wall}, false); });
    app.publish_view_if_changed();
    if (const auto* d = std::get_if<command::Decide>(&made))
      link.send(payload_of(ses::ConsentDecision{d->participant, d->approve, d->can_view, d->can_control}));
  }
}

void end_for_reason(AppState& app, std::int32_t end_reason) {
  app.with_state([&](CustomerState& s) {
    // The first reason from the server is kept; a later one does not replace it.
    if (!s.server_end_reason) s.server_end_reason = end_reason;
    finish_session_state(s, ended_by_for_reason(end_reason));
  });
  app.publish_view_if_changed();
}

// A report needs a newer protocol. Against an older one the session is still ended, but the
// message goes without the report.
signal::Payload end_payload(const std::optional<EndReport>& report, std::uint32_t negotiated_minor) {
  if (report && negotiated_minor >= min_minor::report_and_end) {
    ses::ReportAndEnd r;
    r.reason = ::vq::proto::OpenEnum<ses::AbuseReason>(report->reason);
    r.note = report->note;
    r.share_reason = report->share_reason;
    return payload_of(std::move(r));
  }
  return payload_of(ses::EndSession{});
}

// Works in three steps: bring the state up to date, take the queued reports out of it, then send
// them. Host calls and sending happen outside the state updates.
void flush_session_reports(AppState& app, SignalLink& link, engine::CustomerHost* host) {
  const auto now = app.session_clock_ms();
  std::vector<FeatureKind> resend;
  app.with_state([&](CustomerState& s) {
    for (auto kind : {FeatureKind::recording, FeatureKind::sound}) {
      if (engine::record_feature_changes(s.session, kind, feature_upkeep(s, kind, now))) resend.push_back(kind);
    }
    auto& lease = s.lease;
    // The release of control is reported only after kReleaseReportMs, then the holder is cleared
    // so it is reported once. The inner min gives 0 elapsed if released_at lies after now.
    if (lease.last_holder && lease.released_at && now - std::min(now, *lease.released_at) >= kReleaseReportMs) {
      lease.control_changes.push_back({*lease.last_holder, false});
      lease.last_holder.reset();
      lease.released_at.reset();
    }
  });
  app.publish_view_if_changed();
  if (host)
    for (auto kind : resend) host->send_feature_state_to_all(kind);

  const std::uint32_t minor = link.negotiated_minor();
  std::vector<engine::ControlChange> controls;
  std::vector<PrivacyReport> privacy;
  std::vector<engine::FeatureChange> features;
  app.with_state([&](CustomerState& s) {
    // Each list is swapped for an empty one, so a report is taken once. One the negotiated
    // protocol does not know is therefore dropped, not kept for later.
    controls = std::exchange(s.lease.control_changes, {});
    privacy = std::exchange(s.privacy_changes, {});
    features = std::exchange(s.session.feature_changes, {});
  });
  for (const auto& c : controls) link.send(payload_of(ses::ControlChange{c.participant, c.acquired}));
  if (host) {
    // The host's lists are taken even if the protocol is too old to send them, so they do not pile
    // up.
    for (const auto& r : host->take_display_switches())
      if (minor >= min_minor::display_switch) link.send(payload_of(ses::DisplaySwitch{r.participant, r.display}));
    for (const auto& id : host->take_previews_started())
      if (minor >= min_minor::previews_started) link.send(payload_of(ses::PreviewsStarted{id}));
    for (const auto& r : host->take_windows_opened())
      if (minor >= min_minor::window_opened) link.send(payload_of(ses::WindowOpened{r.participant, r.display}));
  }
  for (const auto& p : privacy) {
    if (minor < min_minor::privacy_change) continue;
    ses::PrivacyChange m;
    m.participant_id = p.participant;
    m.on = p.on;
    m.reason = ::vq::proto::OpenEnum<ses::PrivacyReason>(p.reason);
    link.send(payload_of(std::move(m)));
  }
  for (const auto& f : features) {
    if (f.kind == FeatureKind::recording) {
      if (minor < min_minor::recording_change) continue;
      ses::RecordingChange m;
      m.participant_id = f.participant;
      m.on = f.on;
      m.reason = ::vq::proto::OpenEnum<ses::RecordingReason>(f.reason);
      link.send(payload_of(std::move(m)));
    } else {
      if (minor < min_minor::sound_change) continue;
      ses::SoundChange m;
      m.participant_id = f.participant;
      m.on = f.on;
      m.reason = ::vq::proto::OpenEnum<ses::SoundReason>(f.reason);
      link.send(payload_of(std::move(m)));
    }
  }
  if (host)
    for (const auto& r : host->take_file_transfers())
      if (minor >= min_minor::file_transfer_record) link.send(payload_of(r));
}

// Takes the inputs by value and keeps them alive while Loop refers to them. Blocks until the
// session or the connection ends and returns which it was.
LoopResult run_customer_message_loop(LoopInputs in) {
  Loop loop(in);
  return loop.run();
}

}  // namespace vq::customer
