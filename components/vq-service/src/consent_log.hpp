// The request decisions of the agent as decision-log events.
#pragma once

#include "decision_log.hpp"
#include "vq-agent/session_decision.hpp"

namespace vq::service {

// An adapter with no state of its own. The sink is held by reference, so it must outlive this
// object.
class DecisionConsentLog final : public vq::agent::ConsentLog {
 public:
  explicit DecisionConsentLog(DecisionSink& sink) : sink_(sink) {}
  void request(const vq::agent::RequestRecord& record) override;
  void question(const vq::agent::QuestionRecord& record) override;
  void outcome(const std::string& session, const vq::agent::DecisionOutcome& outcome) override;
  void ten_minutes(vq::agent::TenMinutesFrom from) override;

 private:
  DecisionSink& sink_;
};

}  // namespace vq::service
