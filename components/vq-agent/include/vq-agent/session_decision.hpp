// Whether a technician's session request starts at once, only after the person at the computer
// said yes through the helper's question, or not at all; and the ten-minute memory of the
// person's refusal, during which every request is asked and none connects silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vq-agent/helper_link.hpp"
#include "vq-agent/policy.hpp"
#include "vq-core/ceiling.hpp"
#include "vq-proto/velmarquin/session/v1/session.hpp"
#include "vq-transport/channel.hpp"

namespace vq::agent {

using DecisionClock = std::chrono::steady_clock;

enum class RequestDecision : std::uint8_t { allow, ask, deny };

struct Consent {
  bool view = false;
  bool control = false;
  bool operator==(const Consent&) const = default;
};

// What the policy and the situation at the computer make of a request.
struct Ruling {
  RequestDecision decision = RequestDecision::deny;
  // Set only for a question whose silence lets the session start, with what it starts with.
  std::optional<Consent> connects_unanswered;
  bool operator==(const Ruling&) const = default;
};

// No policy, or one with neither view nor control: deny. Otherwise notify allows,
// ask_if_present asks when someone is present, always_ask asks; a recent refusal turns allow
// into ask and no question connects unanswered.
Ruling rule_on_request(const std::optional<EffectivePolicy>& policy, bool present, bool recent_refusal);

// How a question ended.
enum class Heard : std::uint8_t { answered, end, stop_allowing, unanswered, not_shown, helper_gone };
struct PromptResult {
  Heard kind = Heard::not_shown;
  bool view = false;  // an answer's
  bool control = false;
  bool operator==(const PromptResult&) const = default;
};

inline constexpr std::uint32_t kPromptTimeoutMs = 30'000;
inline constexpr std::chrono::seconds kPromptShownLimit{10};
inline constexpr std::chrono::seconds kPromptAnswerLimit{31};

// One open question, fed with the helper's events and the time; no I/O.
class PromptQuestion {
 public:
  PromptQuestion(std::string session_id, DecisionClock::time_point sent_at);
  // The result once this event ends the question.
  std::optional<PromptResult> on_event(const HelperEvent& event, DecisionClock::time_point now);
  // The result once the deadline has passed.
  std::optional<PromptResult> on_time(DecisionClock::time_point now) const;
  // The helper's event channel has ended.
  static PromptResult on_closed() { return PromptResult{Heard::helper_gone}; }
  DecisionClock::time_point deadline() const { return deadline_; }
  std::optional<std::uint64_t> shown_after_ms() const { return shown_after_ms_; }
  std::uint64_t elapsed_ms(DecisionClock::time_point now) const;

 private:
  std::string session_id_;
  DecisionClock::time_point sent_at_;
  DecisionClock::time_point deadline_;
  std::optional<std::uint64_t> shown_after_ms_;
};

// The outcome handed to the online loop.
namespace outcome {
struct Joined { Consent consent; bool operator==(const Joined&) const = default; };
struct Declined { ses::DeclineReason reason; bool operator==(const Declined&) const = default; };
struct RefusedByPerson { bool operator==(const RefusedByPerson&) const = default; };
struct Withdrawn { bool operator==(const Withdrawn&) const = default; };
}  // namespace outcome
using DecisionOutcome = std::variant<outcome::Joined, outcome::Declined, outcome::RefusedByPerson, outcome::Withdrawn>;

enum class TenMinutesFrom : std::uint8_t { end, no, not_kept };

struct RequestRecord {
  std::string session;
  std::optional<core::ConsentMode> mode;
  RequestDecision decision = RequestDecision::deny;
  bool present = false;
  bool recent_refusal = false;
  bool helper = false;
};
struct QuestionRecord {
  std::string session;
  PromptResult heard;
  std::optional<std::uint64_t> shown_after_ms;
  std::uint64_t after_ms = 0;
};

// Where the decisions are written down (the service's decision log).
class ConsentLog {
 public:
  virtual ~ConsentLog() = default;
  virtual void request(const RequestRecord& record) = 0;
  virtual void question(const QuestionRecord& record) = 0;
  virtual void outcome(const std::string& session, const DecisionOutcome& outcome) = 0;
  virtual void ten_minutes(TenMinutesFrom from) = 0;
};

inline constexpr std::chrono::seconds kRecentRefusalSpan{600};

// The recent-refusal deadline: set, never cleared, it simply lapses. Owned by the device loop,
// so that it outlives the online loop's restarts.
class RecentRefusal {
 public:
  bool active(DecisionClock::time_point now) const { return deadline_ && *deadline_ > now; }
  std::optional<DecisionClock::time_point> deadline() const { return deadline_; }
  void set_until(DecisionClock::time_point deadline) { deadline_ = deadline; }
  // From the time of the last refusal ("last-no", ms since 1970): the deadline is that time
  // plus ten minutes on the monotonic clock; a time in the future counts as now. The whole
  // seconds left, or none when the memory has lapsed or there was none.
  std::optional<std::uint64_t> restore(std::optional<std::uint64_t> last_no_ms, std::uint64_t wall_now_ms,
                                       DecisionClock::time_point now);

 private:
  std::optional<DecisionClock::time_point> deadline_;
};

// The ten-minute memory after a refusal (from=no) or a session the person ended (from=end):
// sets the deadline, logs it, and writes the time to "last-no"; a failed write is logged as
// not kept.
struct TenMinutesPorts {
  RecentRefusal& memory;
  ConsentLog& log;
  std::function<bool(std::uint64_t)> note_last_no;
  std::function<std::uint64_t()> wall_ms;
};
void start_ten_minutes(TenMinutesPorts& ports, TenMinutesFrom from, DecisionClock::time_point now);

// The helper's events, waited for with a deadline.
class HelperEventSource {
 public:
  struct Timeout {};
  struct Closed {};
  using Next = std::variant<HelperEvent, Timeout, Closed>;
  virtual ~HelperEventSource() = default;
  // A waiting event first, then the deadline.
  virtual Next next_before(DecisionClock::time_point deadline) = 0;
};

// The session's event channel as such a source.
class ChannelEventSource final : public HelperEventSource {
 public:
  explicit ChannelEventSource(transport::Receiver<HelperEvent>& events) : events_(events) {}
  Next next_before(DecisionClock::time_point deadline) override;

 private:
  transport::Receiver<HelperEvent>& events_;
};

struct DecisionRequest {
  ses::SessionRequest request;
  std::optional<EffectivePolicy> policy;
  bool present = true;        // someone at an unlocked console session (unknown counts as present)
  bool helper = false;        // a helper was started for the request and its reader runs
  bool local_ceiling = false; // the computer keeps a ceiling: withdrawing makes it leave
};

struct DecisionPorts {
  ConsentLog& log;
  TenMinutesPorts& ten_minutes;
  HelperLink* helper = nullptr;  // none without a link
  HelperEventSource* events = nullptr;
  std::function<DecisionClock::time_point()> now = [] { return DecisionClock::now(); };
  // SessionDeclined on the device connection (which drops it for servers that do not take it).
  std::function<void(const std::string& session, ses::DeclineReason reason)> queue_session_declined = {};
  // After a withdrawal: the device connection is to close.
  std::function<void()> close_device_connection = {};
  // What a joining outcome may still give under the policies verified since the request (the
  // session's SessionPolicy): none turns it into a decline by policy. `from_silence`: the
  // consent is that of a question left unanswered.
  std::function<std::optional<Consent>(Consent consent, bool from_silence)> still_allowed = {};
};

// Decides one request, asks the person when the ruling says so, and carries out the outcome:
// everything logged, the helper told when it is to end, the server told of a decline.
DecisionOutcome decide_session_request(const DecisionRequest& request, DecisionPorts& ports);

}  // namespace vq::agent
