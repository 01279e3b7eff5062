/*
 * Decides whether a requested session may start. The policy, the person's presence and any recent
 * refusal give a ruling; if that ruling is to ask, the question goes to the helper and events are
 * read until an answer, a failure or a deadline ends it. A join is then checked against the policy
 * as it stands by that time. Every decision leaves through one function, which logs it, tells the
 * helper and server of a refusal, and remembers a person's no.
 */
#include "vq-agent/session_decision.hpp"

#include <limits>

namespace vq::agent {

namespace agent_v1 = ::velmarquin::agent::v1;
using Clock = DecisionClock;

namespace {

std::uint64_t saturating_ms(Clock::duration d) {
  // A negative duration would become a huge number in the unsigned result, so it counts as zero.
  if (d <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

Ruling rule_on_request(const std::optional<EffectivePolicy>& policy, bool present, bool recent_refusal) {
  if (!policy || (!policy->view && !policy->control)) return {};
  Ruling r;
  switch (policy->consent_mode) {
    case core::ConsentMode::notify: r.decision = RequestDecision::allow; break;
    case core::ConsentMode::ask_if_present:
      r.decision = present ? RequestDecision::ask : RequestDecision::allow;
      // Silence connects only in this mode with someone present. Under always_ask the field stays
      // empty, so an unanswered question is declined.
      if (present) r.connects_unanswered = Consent{policy->view, policy->control};
      break;
    case core::ConsentMode::always_ask: r.decision = RequestDecision::ask; break;
  }
  // After a recent refusal even a notify policy has to ask, and silence no longer connects.
  if (recent_refusal) {
    r.decision = RequestDecision::ask;
    r.connects_unanswered.reset();
  }
  return r;
}

// The first deadline is for the question to appear; the time to answer starts only once the helper
// says it is shown.
PromptQuestion::PromptQuestion(std::string session_id, Clock::time_point sent_at)
    : session_id_(std::move(session_id)), sent_at_(sent_at), deadline_(sent_at + kPromptShownLimit) {}

std::optional<PromptResult> PromptQuestion::on_event(const HelperEvent& event, Clock::time_point now) {
  if (std::holds_alternative<HelperGone>(event.what)) return PromptResult{Heard::helper_gone};
  const auto& m = std::get<FromHelper>(event.what).message;
  if (const auto* shown = std::get_if<agent_v1::PromptShown>(&m)) {
    // Only the first notice for this session moves the deadline, so repeated ones cannot keep the
    // question open. If it is shown 3 seconds after sending, the answer limit runs from second 3.
    if (shown->session_id == session_id_ && !shown_after_ms_) {
      shown_after_ms_ = saturating_ms(now - sent_at_);
      deadline_ = now + kPromptAnswerLimit;
    }
    return std::nullopt;
  }
  if (const auto* answer = std::get_if<agent_v1::PromptAnswer>(&m)) {
    // A late answer to an earlier session's question must not decide this one.
    if (answer->session_id != session_id_) return std::nullopt;
    return PromptResult{Heard::answered, answer->allow, answer->allow && answer->control};
  }
  if (std::holds_alternative<agent_v1::EndedByPerson>(m)) return PromptResult{Heard::end};
  if (std::holds_alternative<agent_v1::StoppedAllowing>(m)) return PromptResult{Heard::stop_allowing};
  return std::nullopt;
}

std::optional<PromptResult> PromptQuestion::on_time(Clock::time_point now) const {
  // The deadline itself already counts as expired, which ask relies on when it has no event
  // source.
  if (now < deadline_) return std::nullopt;
  return PromptResult{shown_after_ms_ ? Heard::unanswered : Heard::not_shown};
}

std::uint64_t PromptQuestion::elapsed_ms(Clock::time_point now) const { return saturating_ms(now - sent_at_); }

std::optional<std::uint64_t> RecentRefusal::restore(std::optional<std::uint64_t> last_no_ms, std::uint64_t wall_now_ms,
                                                    Clock::time_point now) {
  if (!last_no_ms) return std::nullopt;
  const std::uint64_t span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRecentRefusalSpan).count();
  // A refusal dated ahead of the wall clock, as after the clock was set back, counts as made just
  // now; the plain subtraction would wrap.
  const std::uint64_t elapsed = *last_no_ms > wall_now_ms ? 0 : wall_now_ms - *last_no_ms;
  if (elapsed >= span_ms) return std::nullopt;
  const std::uint64_t left_ms = span_ms - elapsed;
  const auto until = now + std::chrono::milliseconds(left_ms);
  // Restoring can lengthen a span already running but not shorten it. With a span of 600 seconds,
  // a refusal 200 seconds old would set the deadline 400 seconds from now.
  if (!deadline_ || *deadline_ < until) deadline_ = until;
  return left_ms / 1000;
}

void start_ten_minutes(TenMinutesPorts& ports, TenMinutesFrom from, Clock::time_point now) {
  // Memory is set first, so the refusal holds in this process even if storing it fails, which is
  // only logged.
  ports.memory.set_until(now + kRecentRefusalSpan);
  ports.log.ten_minutes(from);
  const bool kept = ports.note_last_no && ports.note_last_no(ports.wall_ms ? ports.wall_ms() : 0);
  if (!kept) ports.log.ten_minutes(TenMinutesFrom::not_kept);
}

HelperEventSource::Next ChannelEventSource::next_before(Clock::time_point deadline) {
  HelperEvent event;
  switch (events_.recv_until(deadline, event)) {
    case transport::RecvStatus::Item: return event;
    case transport::RecvStatus::Timeout: return Timeout{};
    case transport::RecvStatus::Closed: break;
  }
  return Closed{};
}

namespace {

void send_end_notice(DecisionPorts& ports) {
  if (!ports.helper) return;
  ToHelper notice;
  notice.message.emplace<agent_v1::StopSession>();
  ports.helper->send(notice);
}

void queue_declined(DecisionPorts& ports, const std::string& session, ses::DeclineReason reason) {
  if (ports.queue_session_declined) ports.queue_session_declined(session, reason);
}

DecisionOutcome finish(const DecisionRequest& in, DecisionPorts& ports, DecisionOutcome result) {
  const std::string& session = in.request.session_id;
  // A session cannot be joined without a helper. The change is made before logging, so the log,
  // the reply and the returned outcome agree.
  if (std::holds_alternative<outcome::Joined>(result) && !in.helper)
    result = outcome::Declined{ses::DeclineReason::DECLINE_REASON_UNAVAILABLE};
  ports.log.outcome(session, result);
  if (const auto* declined = std::get_if<outcome::Declined>(&result)) {
    send_end_notice(ports);
    queue_declined(ports, session, declined->reason);
  } else if (!std::holds_alternative<outcome::Joined>(result)) {
    // What remains here is a person's refusal or withdrawal. Policy and availability declines take
    // the branch above and start no refusal span.
    start_ten_minutes(ports.ten_minutes, TenMinutesFrom::no, ports.now());
    send_end_notice(ports);
    queue_declined(ports, session, ses::DeclineReason::DECLINE_REASON_DENIED);
    // The connection is closed last, so the decline is queued while it is still open.
    if (std::holds_alternative<outcome::Withdrawn>(result) && ports.close_device_connection)
      ports.close_device_connection();
  }
  return result;
}

// Sends the question and waits for how it ends.
PromptResult ask(const DecisionRequest& in, const Ruling& ruling, bool control, DecisionPorts& ports,
                 PromptQuestion& question) {
  ToHelper prompt;
  auto& p = prompt.message.emplace<agent_v1::Prompt>();
  p.session_id = in.request.session_id;
  p.technician_name = in.request.technician_name;
  p.allow_control = control;
  p.timeout_ms = kPromptTimeoutMs;
  p.connects_unanswered = ruling.connects_unanswered.has_value();
  ports.helper->send(prompt);
  for (;;) {
    // Without an event source nothing can be heard, so the question is evaluated at its own
    // deadline at once and ends as not shown.
    if (!ports.events) return *question.on_time(question.deadline());
    auto next = ports.events->next_before(question.deadline());
    const auto now = ports.now();
    if (auto* event = std::get_if<HelperEvent>(&next)) {
      // The event is looked at before the time, so an answer already received counts even if the
      // deadline has just passed.
      if (auto result = question.on_event(*event, now)) return *result;
    } else if (std::holds_alternative<HelperEventSource::Closed>(next)) {
      return PromptQuestion::on_closed();
    }
    if (auto result = question.on_time(now)) return *result;
  }
}

// A policy verified while the request was decided narrows what it joins with.
DecisionOutcome narrowed_since_request(DecisionPorts& ports, DecisionOutcome result, bool from_silence) {
  auto* joined = std::get_if<outcome::Joined>(&result);
  // Only a join can be narrowed; refusals pass through unchanged.
  if (!joined || !ports.still_allowed) return result;
  const auto allowed = ports.still_allowed(joined->consent, false);
  if (!allowed) return outcome::Declined{ses::DeclineReason::DECLINE_REASON_POLICY};
  // A question that no longer connects when unanswered ends as such a question does.
  if (from_silence && !ports.still_allowed(joined->consent, true))
    return outcome::Declined{ses::DeclineReason::DECLINE_REASON_DENIED};
  // The join goes ahead with what the current policy leaves of the consent, not with what was
  // allowed when the request arrived.
  joined->consent = *allowed;
  return result;
}

DecisionOutcome outcome_of(const PromptResult& heard, const Ruling& ruling, bool policy_control, bool local_ceiling) {
  using R = ses::DeclineReason;
  switch (heard.kind) {
    case Heard::answered:
      // Control needs both the policy and the person. An answer that allows control under a
      // view-only policy joins with view alone.
      if (heard.view) return outcome::Joined{Consent{true, policy_control && heard.control}};
      return outcome::RefusedByPerson{};
    case Heard::end: return outcome::RefusedByPerson{};
    case Heard::stop_allowing:
      // Withdrawal exists only where a local ceiling is stored; elsewhere the same press counts as
      // a plain refusal.
      if (local_ceiling) return outcome::Withdrawn{};
      return outcome::RefusedByPerson{};
    case Heard::unanswered:
      // The consent comes from the ruling made before the question was sent, so it matches what
      // the prompt told the person about silence.
      if (ruling.connects_unanswered) return outcome::Joined{*ruling.connects_unanswered};
      return outcome::Declined{R::DECLINE_REASON_DENIED};
    case Heard::not_shown:
    case Heard::helper_gone: break;
  }
  return outcome::Declined{R::DECLINE_REASON_UNAVAILABLE};
}

}  // namespace

DecisionOutcome decide_session_request(const DecisionRequest& in, DecisionPorts& ports) {
  const auto now = ports.now();
  // The refusal check and the question's start use the same instant.
  const bool recent = ports.ten_minutes.memory.active(now);
  const Ruling ruling = rule_on_request(in.policy, in.present, recent);
  RequestRecord record{in.request.session_id, std::nullopt, ruling.decision, in.present, recent, in.helper};
  if (in.policy) record.mode = in.policy->consent_mode;
  ports.log.request(record);

  const bool policy_control = in.policy && in.policy->control;
  switch (ruling.decision) {
    case RequestDecision::deny: return finish(in, ports, outcome::Declined{ses::DeclineReason::DECLINE_REASON_POLICY});
    case RequestDecision::allow:
      return finish(in, ports, narrowed_since_request(ports, outcome::Joined{Consent{true, policy_control}}, false));
    case RequestDecision::ask: break;
  }
  // The ruling needs a person's answer, and without a helper nobody can be asked. That is reported
  // as unavailable, not as a refusal, so no refusal span starts.
  if (!in.helper || !ports.helper)
    return finish(in, ports, outcome::Declined{ses::DeclineReason::DECLINE_REASON_UNAVAILABLE});

  PromptQuestion question(in.request.session_id, now);
  const PromptResult heard = ask(in, ruling, policy_control, ports, question);
  // Logged before the policy is checked again, so the record shows what was heard even when the
  // outcome differs.
  ports.log.question(QuestionRecord{in.request.session_id, heard, question.shown_after_ms(),
                                    question.elapsed_ms(ports.now())});
  return finish(in, ports,
                narrowed_since_request(ports, outcome_of(heard, ruling, policy_control, in.local_ceiling),
                                       heard.kind == Heard::unanswered));
}

}  // namespace vq::agent
