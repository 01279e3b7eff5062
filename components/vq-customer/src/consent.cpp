/*
 * Decides whether a customer's answer about viewing or control takes effect. apply_decision is the
 * gate: it turns away ended sessions and unlisted participants, applies the guest and
 * personal-account rules, and ends in record or refuse, which change the engine's consents and
 * s.allowed together and return the Decide to send. note_pending_ask and note_customer_present
 * keep the question and its time in front, which control_ask_ready measures before control may
 * widen. rejudge_for_allowance sends existing answers through the same gate when the allowance
 * shrinks.
 */
#include "vq-customer/consent.hpp"

namespace vq::customer {

namespace {

// Works without an earlier answer too and still returns a Decide with everything off. A pending
// question is dropped only if the participant had an answer on record.
DecisionResult refuse(CustomerState& s, const ParticipantId& id) {
  if (s.session.grants) s.session.grants->consents.erase(id);
  const bool had_answer = s.allowed.erase(id) != 0;
  if (had_answer && s.see_first_ask.ask && s.see_first_ask.ask->participant == id) s.see_first_ask.ask.reset();
  return command::Decide{id, false, false, false};
}

// The engine's table is asked first and s.allowed changes only once it accepts, so a refused
// consent leaves the earlier answer in place.
DecisionResult record(CustomerState& s, const ParticipantId& id, DecisionLevel level, DecisionTime now) {
  const bool control = level == DecisionLevel::control;
  if (s.phase != Phase::session) {
    // Outside a live session a decision may only repeat what the person already allowed.
    auto a = s.allowed.find(id);
    // With view allowed while reconnecting, repeating view passes but asking for control does not.
    // Going from control down to view passes as well.
    if (a == s.allowed.end() || !a->second.view || (control && !a->second.control))
      return DecisionFailure::not_widened_now;
  }
  if (!s.session.grants) return DecisionFailure::not_widened_now;
  auto recorded = engine::record_consent(*s.session.grants, id, control);
  if (!recorded.ok()) {
    return recorded.error() == engine::ConsentRefusal::closed ? DecisionFailure::session_over
                                                              : DecisionFailure::unknown_participant;
  }
  s.allowed[id] = Access{true, control};
  if (s.guest) {
    // The first recorded answer sets the guest session's end, with 0 meaning not set. Later
    // answers cannot extend it: recorded at 1000 and again at 5000, it still ends at 1000 +
    // kGuestSessionLengthMs.
    const std::uint64_t end = now.wall_ms + kGuestSessionLengthMs;
    if (s.guest->ends_at_ms == 0 || s.guest->ends_at_ms > end) s.guest->ends_at_ms = end;
  }
  return command::Decide{id, true, true, control};
}

}  // namespace

bool control_ask_ready(const ControlAskState& state, const ParticipantId& id, std::uint64_t now_ms) {
  if (!state.ask || !state.ask->in_front || state.ask->participant != id) return false;
  // The times are unsigned, so a now_ms before since_ms must give 0 rather than wrap to a huge
  // wait. decide relies on this when it passes 0 for a guest.
  const std::uint64_t elapsed = now_ms > state.ask->since_ms ? now_ms - state.ask->since_ms : 0;
  return elapsed >= kFrontWaitMs;
}

// Returns whether the pending question is now this participant's. Only requests with asked set are
// held back by the refusal count and the retry time.
bool note_pending_ask(ControlAskState& state, const ParticipantId& id, bool asked, std::uint64_t now_ms) {
  if (asked && (state.refusals > 2 || now_ms < state.retry_at_ms)) return false;
  if (!state.ask) {
    state.ask = ControlAsk{state.present, now_ms, id, asked};
    return true;
  }
  if (state.ask->participant == id) {
    // since_ms stays as it was, so asking again does not restart the wait. A question from someone
    // else is never replaced.
    state.ask->asked = state.ask->asked || asked;
    return true;
  }
  return false;
}

void note_customer_present(CustomerState& s, bool present, std::uint64_t now_ms) {
  s.window_in_front = present;
  const auto update = [&](ControlAskState& state) {
    state.present = present;
    if (!state.ask) return;
    // Must run before in_front is overwritten, as it restarts the wait only for a question that
    // was not in front. In front since 1000 and reported present again at 3000, it keeps 1000.
    if (!state.ask->in_front) state.ask->since_ms = now_ms;
    state.ask->in_front = present;
  };
  if (s.guest) update(s.guest->control_ask);
  update(s.see_first_ask);
  if (present) {
    for (auto kind : {engine::FeatureKind::recording, engine::FeatureKind::sound}) {
      auto& q = s.session.feature(kind).question;
      // Only the first moment of presence is kept; later focus changes do not move mark_at.
      if (q.participant && q.on_screen && !q.mark) {
        q.mark = true;
        q.mark_at = now_ms;
      }
    }
  }
}

// require_ready is true when the caller answers the pending question itself. It matters only for
// personal accounts; the guest branch checks the wait either way.
DecisionResult apply_decision(CustomerState& s, const ParticipantId& id, DecisionLevel level, DecisionTime now,
                              bool require_ready) {
  if (s.closing || s.phase == Phase::ended) return DecisionFailure::session_over;
  if (!s.listed_active(id)) return DecisionFailure::unknown_participant;

  if (s.guest) {
    auto& g = *s.guest;
    if (!g.participant || *g.participant != id) return DecisionFailure::unknown_participant;
    if (level == DecisionLevel::refuse) return refuse(s, id);
    // Until the number check has matched, a guest can refuse but not allow anything.
    if (!g.check.matched) return DecisionFailure::held;
    auto a = s.allowed.find(id);
    const bool has_control = a != s.allowed.end() && a->second.control;
    if (level == DecisionLevel::control && !has_control &&
        !control_ask_ready(g.control_ask, *g.participant, now.session_ms))
      return DecisionFailure::held;
    return record(s, id, level, now);
  }

  // Here control takes two steps: view must already be allowed, then a question must have stood in
  // front long enough. A plain request for control in a live session therefore only raises the
  // question and returns held.
  if (level == DecisionLevel::control && s.session_kind == kPersonalAccountCode) {
    auto a = s.allowed.find(id);
    if (a == s.allowed.end() || !a->second.view) return DecisionFailure::held;
    if (a->second.control) return record(s, id, level, now);
    if (require_ready && control_ask_ready(s.see_first_ask, id, now.session_ms)) return record(s, id, level, now);
    if (s.phase == Phase::session) note_pending_ask(s.see_first_ask, id, false, now.session_ms);
    return DecisionFailure::held;
  }
  if (level == DecisionLevel::refuse) return refuse(s, id);
  return record(s, id, level, now);
}

// The ids are gathered first because apply_decision changes s.allowed, which would upset the loop
// over it. If only control was withdrawn the answer drops to view, otherwise it becomes a refusal.
// Decisions that fail are left out of the result.
std::vector<command::Decide> rejudge_for_allowance(CustomerState& s, Allowance allowance, DecisionTime now) {
  std::vector<ParticipantId> over;
  for (const auto& [id, access] : s.allowed)
    if ((access.view && !allowance.view) || (access.control && !allowance.control)) over.push_back(id);
  std::vector<command::Decide> made;
  const DecisionLevel level = allowance.view ? DecisionLevel::view : DecisionLevel::refuse;
  for (const auto& id : over) {
    auto result = apply_decision(s, id, level, now, false);
    if (auto* d = std::get_if<command::Decide>(&result)) made.push_back(std::move(*d));
  }
  return made;
}

}  // namespace vq::customer
