/*
 * Turns the agent's consent records into decision-log events and hands each to the sink at once,
 * keeping nothing between calls. Enums are translated case by case rather than cast, so either
 * side can renumber its values without changing what is logged. A value without a case keeps a
 * fallback such as deny or not_shown, so it is never logged as a permission.
 */
#include "consent_log.hpp"

namespace vq::service {

namespace agent = vq::agent;

void DecisionConsentLog::request(const agent::RequestRecord& r) {
  event::Decision decision = event::Decision::deny;
  switch (r.decision) {
    case agent::RequestDecision::allow: decision = event::Decision::allow; break;
    case agent::RequestDecision::ask: decision = event::Decision::ask; break;
    case agent::RequestDecision::deny: break;
  }
  sink_.log_decision_event(event::Request{r.session, r.mode, decision, r.present, r.recent_refusal, r.helper});
}

void DecisionConsentLog::question(const agent::QuestionRecord& r) {
  event::Heard heard = event::Heard::not_shown;
  switch (r.heard.kind) {
    case agent::Heard::answered: heard = event::Heard::answered; break;
    case agent::Heard::end: heard = event::Heard::end; break;
    case agent::Heard::stop_allowing: heard = event::Heard::stop_allowing; break;
    case agent::Heard::unanswered: heard = event::Heard::unanswered; break;
    case agent::Heard::not_shown: heard = event::Heard::not_shown; break;
    case agent::Heard::helper_gone: heard = event::Heard::helper_gone; break;
  }
  sink_.log_decision_event(
      event::Question{r.session, event::PromptResult{heard, r.heard.view, r.heard.control}, r.shown_after_ms, r.after_ms});
}

void DecisionConsentLog::outcome(const std::string& session, const agent::DecisionOutcome& o) {
  using Kind = event::Outcome::Kind;
  // Starts as a decline with nothing granted, and the branches set only what differs. View and
  // control therefore stay false except for Joined, and reason stays empty except for Declined.
  event::Outcome e{session, Kind::declined, false, false, {}};
  if (const auto* joined = std::get_if<agent::outcome::Joined>(&o)) {
    e.kind = Kind::joined;
    e.view = joined->consent.view;
    e.control = joined->consent.control;
  } else if (const auto* declined = std::get_if<agent::outcome::Declined>(&o)) {
    switch (declined->reason) {
      case vq::agent::ses::DeclineReason::DECLINE_REASON_DENIED: e.reason = "denied"; break;
      case vq::agent::ses::DeclineReason::DECLINE_REASON_POLICY: e.reason = "policy"; break;
      case vq::agent::ses::DeclineReason::DECLINE_REASON_UNAVAILABLE: e.reason = "unavailable"; break;
      default: e.reason = "unspecified"; break;
    }
  } else if (std::holds_alternative<agent::outcome::RefusedByPerson>(o)) {
    e.kind = Kind::refused_by_person;
  } else {
    // Takes whatever the branches above don't name, so an alternative added to DecisionOutcome
    // would be logged as withdrawn until it gets its own branch.
    e.kind = Kind::withdrawn;
  }
  sink_.log_decision_event(e);
}

void DecisionConsentLog::ten_minutes(agent::TenMinutesFrom from) {
  using From = event::TenMinutes::From;
  From f = From::not_kept;
  switch (from) {
    case agent::TenMinutesFrom::end: f = From::end; break;
    case agent::TenMinutesFrom::no: f = From::no; break;
    case agent::TenMinutesFrom::not_kept: break;
  }
  sink_.log_decision_event(event::TenMinutes{f});
}

}  // namespace vq::service
