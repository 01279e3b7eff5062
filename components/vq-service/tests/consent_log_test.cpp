// The agent's request decisions reach the decision log as its events.
#include "consent_log.hpp"

#include <gtest/gtest.h>

namespace vq::service {
namespace {

namespace agent = vq::agent;
using vq::core::ConsentMode;
using R = vq::agent::ses::DeclineReason;

// Renders each event with decision_event_text as it arrives, so the test compares finished lines
// in call order and needs no access to event fields.
struct Texts final : DecisionSink {
  std::vector<std::string> lines;
  void log_decision_event(const DecisionEvent& e) override { lines.push_back(decision_event_text(e)); }
};

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ConsentLog, DecisionsAsLogLines) {
  Texts texts;
  DecisionConsentLog log(texts);
  // The last three flags print as present, recent_no and helper: false, true, true gives
  // present=no, recent_no=yes, helper=yes. The decision comes before them in the braces but is
  // printed between recent_no and helper.
  log.request({kUuid, ConsentMode::always_ask, agent::RequestDecision::ask, false, true, true});
  // A request without a mode still gets a line, with mode=none.
  log.request({kUuid, std::nullopt, agent::RequestDecision::deny, true, false, false});
  log.request({kUuid, ConsentMode::notify, agent::RequestDecision::allow, true, false, true});
  // For an answered question the two flags choose the word: true, true is allow_control, true,
  // false is allow_view, and false, false is no.
  log.question({kUuid, {agent::Heard::answered, true, true}, 1200, 4000});
  log.question({kUuid, {agent::Heard::answered, true, false}, 1200, 4000});
  log.question({kUuid, {agent::Heard::answered, false, false}, 0, 1});
  // A missing shown time prints as none, while the 0 in the call above prints as 0, so the two
  // stay distinct.
  log.question({kUuid, {agent::Heard::not_shown}, std::nullopt, 10000});
  log.question({kUuid, {agent::Heard::helper_gone}, 5, 6});
  log.outcome(kUuid, agent::outcome::Joined{{true, false}});
  log.outcome(kUuid, agent::outcome::Declined{R::DECLINE_REASON_POLICY});
  log.outcome(kUuid, agent::outcome::Declined{R::DECLINE_REASON_DENIED});
  log.outcome(kUuid, agent::outcome::Declined{R::DECLINE_REASON_UNAVAILABLE});
  log.outcome(kUuid, agent::outcome::RefusedByPerson{});
  // Text that is not a UUID never reaches the line; a dash takes its place and the outcome is
  // still logged.
  log.outcome("not a uuid", agent::outcome::Withdrawn{});
  log.ten_minutes(agent::TenMinutesFrom::no);
  log.ten_minutes(agent::TenMinutesFrom::end);
  log.ten_minutes(agent::TenMinutesFrom::not_kept);
  const std::vector<std::string> expected = {
      "request session=" + kUuid + " mode=always_ask present=no recent_no=yes decision=ask helper=yes",
      "request session=" + kUuid + " mode=none present=yes recent_no=no decision=deny helper=no",
      "request session=" + kUuid + " mode=notify present=yes recent_no=no decision=allow helper=yes",
      "question session=" + kUuid + " heard=allow_control shown_after_ms=1200 after_ms=4000",
      "question session=" + kUuid + " heard=allow_view shown_after_ms=1200 after_ms=4000",
      "question session=" + kUuid + " heard=no shown_after_ms=0 after_ms=1",
      "question session=" + kUuid + " heard=not_shown shown_after_ms=none after_ms=10000",
      "question session=" + kUuid + " heard=helper_gone shown_after_ms=5 after_ms=6",
      "outcome session=" + kUuid + " joined view=yes control=no",
      "outcome session=" + kUuid + " declined reason=policy",
      "outcome session=" + kUuid + " declined reason=denied",
      "outcome session=" + kUuid + " declined reason=unavailable",
      "outcome session=" + kUuid + " refused_by_person",
      "outcome session=- withdrawn",
      "ten_minutes from=no",
      "ten_minutes from=end",
      "ten_minutes not_kept",
  };
  // Comparing whole vectors also catches a missing, extra or reordered line.
  EXPECT_EQ(texts.lines, expected);
}

}  // namespace
}  // namespace vq::service
