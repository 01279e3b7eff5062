// The person's consent decisions and the questions whether someone may take control. Nobody
// sees or controls this computer without a decision made here; an Allow of a control question
// counts only once the support window has been in front for five seconds.
//
// Every operation here runs with the customer mutex held.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "vq-customer/allowance.hpp"
#include "vq-customer/customer_state.hpp"
#include "vq-customer/session_io.hpp"

namespace vq::customer {

enum class DecisionLevel : std::uint8_t { view = 0, control = 1, refuse = 2 };

enum class DecisionFailure : std::uint8_t {
  unknown_participant = 0,
  session_over = 1,
  not_widened_now = 2,
  held = 3,
};

inline constexpr std::uint64_t kFrontWaitMs = 5000;
inline constexpr std::uint64_t kControlRetryMs = 120'000;
inline constexpr std::uint32_t kControlRetrySeconds = 120;
inline constexpr std::uint64_t kGuestSessionLengthMs = 3'600'000;

// The time of a decision: the session clock for the control-ask rules, the wall clock for a
// guest session's end time. They are separate so that a decision timed with a zero session
// time still sets a true end time.
struct DecisionTime {
  std::uint64_t session_ms = 0;
  std::uint64_t wall_ms = 0;
};

using DecisionResult = std::variant<command::Decide, DecisionFailure>;

DecisionResult apply_decision(CustomerState& s, const ParticipantId& id, DecisionLevel level, DecisionTime now,
                              bool require_ready);
// Judges again everyone whose answer holds more than the allowance permits now: view only
// while view is still allowed, else refused. The decisions made, for the caller to send.
std::vector<command::Decide> rejudge_for_allowance(CustomerState& s, Allowance allowance, DecisionTime now);
// Whether the question is now pending for this participant.
bool note_pending_ask(ControlAskState& ask, const ParticipantId& id, bool asked, std::uint64_t now_ms);
bool control_ask_ready(const ControlAskState& ask, const ParticipantId& id, std::uint64_t now_ms);
// The support window gained (true) or lost the focus.
void note_customer_present(CustomerState& s, bool present, std::uint64_t now_ms);

}  // namespace vq::customer
