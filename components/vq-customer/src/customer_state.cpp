/*
 * Keeps the parts of the customer's state in step and translates its enums. The engine's session
 * and a few flags repeat what phase, closing, participants and the guest check say, so changes
 * should go through the setters here, which refresh those copies. finish_session_state is the
 * common end: it withdraws all access and settles the reason once. The remaining functions map
 * enums to fixed text, and wire numbers or text back to enums, with a fallback for unknown values.
 */
#include "vq-customer/customer_state.hpp"

#include <algorithm>

namespace vq::customer {

// The switch has no default, so compilers can warn when a new phase lacks a text. The return below
// covers values outside the enum.
std::string_view phase_text(Phase p) noexcept {
  switch (p) {
    case Phase::start: return "start";
    case Phase::enter_code: return "enterCode";
    case Phase::share_question: return "shareQuestion";
    case Phase::share_stopped: return "shareStopped";
    case Phase::share_code: return "shareCode";
    case Phase::connecting: return "connecting";
    case Phase::session: return "session";
    case Phase::reconnecting: return "reconnecting";
    case Phase::ended: return "ended";
  }
  return "start";
}

// A value outside the enum reads as "cannotReach", since this enum has no unknown member.
std::string_view notice_text(Notice n) noexcept {
  switch (n) {
    case Notice::invalid_code: return "invalidCode";
    case Notice::rate_limited: return "rateLimited";
    case Notice::cannot_reach: return "cannotReach";
    case Notice::refused: return "refused";
    case Notice::update_needed: return "updateNeeded";
    case Notice::not_configured: return "notConfigured";
    case Notice::unavailable: return "unavailable";
    case Notice::share_refused: return "shareRefused";
    case Notice::share_update_needed: return "shareUpdateNeeded";
    case Notice::share_not_configured: return "shareNotConfigured";
  }
  return "cannotReach";
}

std::string_view ended_by_text(EndedBy e) noexcept {
  switch (e) {
    case EndedBy::you: return "you";
    case EndedBy::reported: return "reported";
    case EndedBy::technician: return "technician";
    case EndedBy::code_expired: return "codeExpired";
    case EndedBy::connection_lost: return "connectionLost";
    case EndedBy::revoked: return "revoked";
    case EndedBy::organization_suspended: return "organizationSuspended";
    case EndedBy::expired: return "expired";
    case EndedBy::wrong_number: return "wrongNumber";
    case EndedBy::unknown: return "unknown";
  }
  return "unknown";
}

// verification_from_text reads these same words back, so a change here must be made there too.
std::string_view verification_text(Verification v) noexcept {
  switch (v) {
    case Verification::email: return "email";
    case Verification::domain: return "domain";
    case Verification::business: return "business";
    case Verification::personal: return "personal";
    case Verification::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view chat_notice_text(ChatNotice n) noexcept {
  switch (n) {
    case ChatNotice::too_fast: return "tooFast";
    case ChatNotice::not_allowed: return "notAllowed";
    case ChatNotice::not_sent: return "notSent";
  }
  return "notSent";
}

// Reconnecting still counts as active. session.ended also takes in closing, so moving to another
// phase while closing does not make the session look open again.
void CustomerState::set_phase(Phase p) {
  phase = p;
  phase_ended = p == Phase::ended;
  session.active = p == Phase::session || p == Phase::reconnecting;
  session.ended = closing || phase_ended;
}

// Leaves phase alone, so phase may still say session while session.ended is already true.
void CustomerState::set_closing() {
  closing = true;
  session.ended = true;
}

// The engine's copy holds only the id and whether the participant is online. Status is read from
// the full list, as listed_active does, so both must be replaced together.
void CustomerState::set_participants(std::vector<ses::Participant> list) {
  participants = std::move(list);
  session.participants.clear();
  for (const auto& p : participants) session.participants.push_back({p.participant_id, p.online});
}

// Needs calling after each change to the guest or its check, as pick_number does; otherwise
// guest_check_pending goes stale.
void CustomerState::sync_guest_check() {
  guest_check_pending = guest && guest->check.pending() && !guest->check.matched;
}

// The pointer leads into participants and is void once set_participants replaces the list. It is
// null for an unknown id.
const ses::Participant* CustomerState::find_participant(const ParticipantId& id) const {
  for (const auto& p : participants)
    if (p.participant_id == id) return &p;
  return nullptr;
}

// Pending and approved participants count; any other status, or an id not in the list, gives
// false.
bool CustomerState::listed_active(const ParticipantId& id) const {
  const auto* p = find_participant(id);
  return p && (p->status == ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING ||
               p->status == ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED);
}

// May run more than once. Access is withdrawn on every call, but the phase, the notice and the
// reason are settled only on the first.
void finish_session_state(CustomerState& s, EndedBy by) {
  if (s.session.grants) engine::close_grant_table(*s.session.grants);
  s.allowed.clear();
  auto& lease = s.lease;
  if (lease.last_holder) {
    // The loss of control is noted once: last_holder is cleared right after, so a second call adds
    // no second entry.
    lease.control_changes.push_back({*lease.last_holder, false});
    lease.last_holder.reset();
  }
  lease.released_at.reset();
  if (s.guest) s.guest->code.reset();
  if (s.phase == Phase::ended) return;
  s.set_phase(Phase::ended);
  s.notice.reset();
  // A reason set earlier stands. After a wrong pick, pick_number has stored wrong_number, and by
  // does not replace it.
  if (!s.ended_by) s.ended_by = by;
}

// Unlike refuse in the consent code, this drops the participant's question even if they had no
// answer, and makes no Decide. The participant lists are left as they are.
void forget_participant(CustomerState& s, const ParticipantId& id) {
  if (s.session.grants) s.session.grants->consents.erase(id);
  s.allowed.erase(id);
  if (s.see_first_ask.ask && s.see_first_ask.ask->participant == id) s.see_first_ask.ask.reset();
}

// Two numbers, 1 and 11, both become technician.
EndedBy ended_by_for_reason(std::int32_t end_reason) noexcept {
  switch (end_reason) {
    case 1: return EndedBy::technician;
    case 2: return EndedBy::you;
    case 3: return EndedBy::code_expired;
    case 4: return EndedBy::connection_lost;
    case 5: return EndedBy::revoked;
    case 6: return EndedBy::organization_suspended;
    case 7: return EndedBy::expired;
    case 11: return EndedBy::technician;
    default: return EndedBy::unknown;  // 0, 8, 9, 10, 12 and anything newer
  }
}

// The match is exact and case-sensitive: "Email" gives unknown.
Verification verification_from_text(std::string_view text) noexcept {
  if (text == "email") return Verification::email;
  if (text == "domain") return Verification::domain;
  if (text == "business") return Verification::business;
  if (text == "personal") return Verification::personal;
  return Verification::unknown;
}

// Covers the same values as verification_from_text, but given as numbers 1 to 4; 0 becomes
// unknown.
Verification verification_from_snapshot(std::int32_t v) noexcept {
  switch (v) {
    case 1: return Verification::email;
    case 2: return Verification::domain;
    case 3: return Verification::business;
    case 4: return Verification::personal;
    default: return Verification::unknown;
  }
}

}  // namespace vq::customer
