/*
 * Decides from the session's grants who may use recording and sound, handles requests to turn them
 * on or off, and tells participants how each feature stands. A request changes the feature's state
 * under the state lock; publishing and sending follow once the lock is released. A stored entry of
 * `on` is not enough by itself: listing users and telling a participant it is allowed both check
 * the grant again at the current time. Messages leave through the transport slot, and nothing is
 * sent while it holds no commands.
 */
#include "vq-engine/feature_control.hpp"

#include <algorithm>

#include "vq-proto/data_channel.hpp"

namespace vq::engine {

namespace in = velmarquin::input::v1;

bool GrantedSession::present(const ParticipantId& id) const {
  return std::any_of(participants.begin(), participants.end(),
                     [&](const SessionParticipant& p) { return p.online && p.id == id; });
}

std::uint8_t feature_grant_flag(FeatureKind kind) {
  return kind == FeatureKind::recording ? kGrantRecord : kGrantHear;
}

// A feature depends on the right to view: besides the feature's own flag in a live grant, the
// session must be active and the participant online with viewing allowed at `now`.
bool grant_allows_feature(const GrantedSession& state, FeatureKind kind, const ParticipantId& id, std::uint64_t now) {
  if (state.ended || !state.active) return false;
  if (!state.present(id) || !state.grants) return false;
  if (!check_grant_rights(*state.grants, id, now).may_view) return false;
  const GrantRecord* grant = live_grant(*state.grants, id, now);
  return grant && grant->has(feature_grant_flag(kind));
}

std::vector<ParticipantId> list_connected_participants(const GrantedSession& state, std::uint64_t now) {
  std::vector<ParticipantId> out;
  if (state.ended || !state.grants) return out;
  for (const auto& p : state.participants)
    if (p.online && check_grant_rights(*state.grants, p.id, now).may_view) out.push_back(p.id);
  return out;
}

std::vector<ParticipantId> list_feature_users(const GrantedSession& state, FeatureKind kind, std::uint64_t now) {
  std::vector<ParticipantId> out;
  for (const auto& [id, entry] : state.feature(kind).participants)
    if (entry == FeatureEntry::on && grant_allows_feature(state, kind, id, now)) out.push_back(id);
  return out;
}

// An empty element is a placeholder that is skipped, and the result says whether there was one.
// Recorded changes take their kind from the argument, not from the element.
bool record_feature_changes(GrantedSession& state, FeatureKind kind,
                            const std::vector<std::optional<FeatureChange>>& changes) {
  bool placeholder = false;
  for (const auto& change : changes) {
    if (!change) {
      placeholder = true;
      continue;
    }
    state.feature_changes.push_back(FeatureChange{kind, change->participant, change->on, change->reason});
  }
  return placeholder;
}

void TransportSlot::fill(transport::Sender<transport::DriverInput> commands) {
  std::lock_guard lock(mutex_);
  commands_ = std::move(commands);
}

// Returns a copy made under the lock, so callers send without holding it.
std::optional<transport::Sender<transport::DriverInput>> TransportSlot::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void send_feature_state(FeatureSite& site, FeatureKind kind, const ParticipantId& participant) {
  auto commands = site.transport.commands();
  if (!commands) return;
  std::uint64_t now = site.now();
  bool available = false, asking = false, not_shown = false, allowed = false;
  std::vector<std::string> ids;
  {
    // Everything the message needs is copied out here, so encoding and sending happen without the
    // state lock.
    std::lock_guard lock(site.state_lock);
    const FeatureState& s = site.state.feature(kind);
    available = grant_allows_feature(site.state, kind, participant, now);
    auto entry = s.participants.find(participant);
    asking = entry != s.participants.end() && entry->second == FeatureEntry::asking;
    // A participant whose question is still open is not reported as not shown.
    if (!asking) not_shown = s.not_shown.count(participant) != 0;
    allowed = available && entry != s.participants.end() && entry->second == FeatureEntry::on;
    for (const auto& [id, e] : s.participants)
      if (e == FeatureEntry::on) ids.push_back(id);
  }
  in::ControlEvent event;
  if (kind == FeatureKind::recording) {
    event.event = in::Recording{available, allowed, asking, std::move(ids), not_shown};
  } else {
    event.event = in::Sound{available, allowed, asking, std::move(ids), not_shown};
  }
  commands->send(transport::TransportCommand{transport::command::SendControl{participant, in::encode_control_event(event)}});
}

void send_feature_state_to_all(FeatureSite& site, FeatureKind kind) {
  // Each recipient gets its own message, since all fields but the list of ids depend on who is
  // told.
  for (const auto& id : site.recipients()) send_feature_state(site, kind, id);
}

void request_feature(FeatureSite& site, FeatureKind kind, const ParticipantId& participant, bool on) {
  std::uint64_t now = site.now();
  {
    std::lock_guard lock(site.state_lock);
    FeatureState& s = site.state.feature(kind);
    bool permitted = grant_allows_feature(site.state, kind, participant, now);
    s.not_shown.erase(participant);
    auto last = s.last_request.find(participant);
    // Example: with a last change at 5000, a request at 5999 is a repeat and one at 6000 is not. A
    // clock that went backwards counts as no time passed. Turning off also sets the time, so
    // switching straight back on is ignored too.
    bool repeat = last != s.last_request.end() && (now > last->second ? now - last->second : 0) < 1000;

    std::vector<std::optional<FeatureChange>> changes{std::nullopt};
    bool changed = false;
    auto entry = s.participants.find(participant);
    auto drop_pending = [&] { std::erase(s.pending, participant); };
    if (entry != s.participants.end()) {
      if (!on && entry->second == FeatureEntry::on) {
        s.participants.erase(entry);
        drop_pending();
        // Only ending a feature that was on is recorded as a change; withdrawing an open question
        // alters the state but leaves just the placeholder.
        changes = {FeatureChange{kind, participant, false, kFeatureReasonTechnician}};
        changed = true;
      } else if (!on) {
        s.participants.erase(entry);
        drop_pending();
        changed = true;
      }
    } else if (on && !repeat && permitted) {
      s.participants[participant] = FeatureEntry::asking;
      s.pending.push_back(participant);
      changed = true;
    }
    if (changed) {
      s.last_request[participant] = now;
      std::optional<ParticipantId> question;
      for (const auto& id : s.pending) {
        auto e = s.participants.find(id);
        if (e != s.participants.end() && e->second == FeatureEntry::asking) {
          question = id;
          break;
        }
      }
      // Replaced only when the first participant still asking is a different one, so a later
      // request from someone else does not restart the time of the question already open.
      if (question != s.question.participant) s.question = FeatureQuestion{question, now, false};
    }
    record_feature_changes(site.state, kind, changes);
  }
  // Runs even if nothing changed, so a refused request is still answered with the current state.
  // It stays outside the block above because send_feature_state takes the same lock.
  site.publish();
  send_feature_state_to_all(site, kind);
}

void announce_features(FeatureSite& site, const ParticipantId& participant) {
  send_feature_state(site, FeatureKind::recording, participant);
  send_feature_state(site, FeatureKind::sound, participant);
}

}  // namespace vq::engine
