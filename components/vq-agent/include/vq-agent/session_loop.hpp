// An accepted unattended session, run to its end: the session's own signalling connection
// (authenticated into the session with the device key, reconnected after losses for up to ten
// minutes offline), the person's message loop of the desktop app driving the session state,
// and the helper in the console session in between: its signals and records go to the server,
// the server's signals, ICE servers and the gate go to it.
//
// Whatever the connection does, the person's End or Stop-allowing at the computer takes effect
// there at once: the session state stops and the helper is told to end, also while the session
// is offline or a connection attempt is still under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vq-agent/gate_state.hpp"
#include "vq-agent/helper_link.hpp"
#include "vq-agent/policy.hpp"
#include "vq-agent/session_context.hpp"
#include "vq-agent/session_decision.hpp"
#include "vq-core/result.hpp"
#include "vq-customer/allowance.hpp"
#include "vq-customer/config.hpp"
#include "vq-customer/session_io.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::agent {

// The session's own connections; the real one authenticates with the device key.
class SessionConnector {
 public:
  virtual ~SessionConnector() = default;
  // Blocks until authenticated or failed; the link rings `wakeup` when events arrive.
  virtual Result<std::unique_ptr<customer::SignalLink>, signal::SignalError> connect(
      std::uint64_t last_received_seq, std::shared_ptr<customer::Wakeup> wakeup) = 0;
};

// The consent the decision reached, shared with the loop: the allowance and the pre-approval
// of the technician it admitted, both changed together when the person answers a prompt.
class SessionConsent {
 public:
  SessionConsent(customer::PreApproval pre, customer::Allowance allowance)
      : pre_(std::move(pre)), allowance_(std::make_shared<customer::SharedAllowance>(allowance)) {}
  customer::PreApproval pre_approval() const;
  const std::shared_ptr<customer::SharedAllowance>& allowance() const { return allowance_; }
  // A prompt's allowing answer: control only as far as view and the answer both allow it.
  void answer(bool control);
  // A newer policy narrows what the session may do.
  void narrow(customer::Allowance allowance);

 private:
  mutable std::mutex mutex_;
  customer::PreApproval pre_;
  std::shared_ptr<customer::SharedAllowance> allowance_;
};

// Who ended a session: the person at the computer (ended or refused it: end; stopped allowing
// unattended access: withdraw), the technician, the organization's policy, a time limit (the
// server's, or the guest's end), the server otherwise (or its refusal of the connection), ten
// minutes without a connection (offline), or none of those known (other).
enum class EndKind : std::uint8_t { end, withdraw, technician, policy, time_limit, server, offline, other };
// The kind of a session the server ended with this EndReason value.
EndKind end_kind_for_server_reason(std::int32_t end_reason) noexcept;

namespace session_end {
struct Finished {
  EndKind kind = EndKind::other;
  // Ended at the computer while no connection could carry the end: the server has not heard
  // it (`deliver_end` carries it on a later connection).
  bool end_unsent = false;
  // The helper's events dropped while the session was offline (OfflineBacklog).
  std::uint64_t offline_dropped = 0;
};
struct Failed { signal::SignalError error; };
}  // namespace session_end
using SessionLoopResult = std::variant<session_end::Finished, session_end::Failed>;

struct SessionLoopTimings {
  std::chrono::milliseconds retry_every{std::chrono::seconds(2)};
  std::chrono::milliseconds offline_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds gate_every{std::chrono::seconds(1)};
  // How often the loop looks at the helper's events between other work.
  std::chrono::milliseconds helper_poll{std::chrono::milliseconds(20)};
};

// The helper's events kept while the session is offline, for the next connection. Bounded in
// bytes: past the bound the oldest events that may be lost (signals, records, presence) are
// dropped and counted. The person's answers are never dropped: answers for this session are kept
// as one, the narrowest of them (each answer can only narrow control, so one holds them all);
// answers for another session change nothing and are not kept. Ends are never held: they take
// effect at once.
inline constexpr std::size_t kOfflineBacklogBytes = std::size_t{4} << 20;
class OfflineBacklog {
 public:
  explicit OfflineBacklog(std::string session_id, std::size_t max_bytes = kOfflineBacklogBytes)
      : session_id_(std::move(session_id)), max_bytes_(max_bytes) {}
  void push(HelperEvent event);
  std::optional<HelperEvent> pop();
  bool empty() const { return events_.empty(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    HelperEvent event;
    std::size_t bytes = 0;  // as counted when it came
  };
  std::string session_id_;
  std::size_t max_bytes_;
  std::deque<Held> events_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// While more than this waits on the session's connection to go out, the helper's events are
// left in their channel: the helper waits for the server, and the service holds no more.
inline constexpr std::size_t kSignalBacklogBytes = std::size_t{2} << 20;

struct SessionLoopInputs {
  std::shared_ptr<SessionContext> context;
  SessionConnector& connector;
  std::vector<app::VerifyingKey> keys;
  // The helper's events (the reader of the helper now running sends them).
  transport::Receiver<HelperEvent>& helper_events;
  std::shared_ptr<SessionConsent> consent;
  SessionLoopTimings timings;
};

SessionLoopResult run_session_loop(SessionLoopInputs in);

// A newly verified policy for a running session: its consent (none before it joined) is never
// widened (view only while both allow it, control only while everything does); its file-saving
// mode and features follow the policy.
void apply_policy_to_session(SessionConsent* consent, SessionContext& context,
                             const std::optional<EffectivePolicy>& policy, bool present);

// The policy one session follows from its request to its end, held in one place that the
// thread deciding and running the session and the thread verifying new policies share. A policy
// that arrives while the person is being asked narrows what the answer (or the question's
// silence) can give; once the session has joined, a new policy narrows it at once. Nothing
// here ever widens a session: view and control stay only while every policy since the request
// allowed them. File saving and features follow the newest policy.
class SessionPolicy {
 public:
  explicit SessionPolicy(std::optional<EffectivePolicy> at_request);
  // A newly verified policy (or none).
  void changed(const std::optional<EffectivePolicy>& policy);
  // The session's context, whose settings follow the newest policy from now on (applied at once).
  void attach(std::shared_ptr<SessionContext> context, bool present);
  // What a joining decision may still give: `consent` narrowed by every policy since the
  // request; none when nothing is left to see. A question's silence connects only while no
  // policy since asks always.
  std::optional<Consent> still_allowed(Consent consent, bool from_silence) const;
  // The decision joined: the session's consent, narrowed by every policy seen so far, and from
  // now on by every later one.
  std::shared_ptr<SessionConsent> join(std::string technician_participant_id, Consent consent);
  std::shared_ptr<SessionConsent> consent() const;
  std::optional<EffectivePolicy> newest() const;

 private:
  mutable std::mutex mutex_;
  bool view_ = false;
  bool control_ = false;
  bool silence_connects_ = false;
  std::optional<EffectivePolicy> newest_;
  std::shared_ptr<SessionContext> context_;
  bool present_ = true;
  std::shared_ptr<SessionConsent> consent_;
};

// The end of a session the person ended while the server was out of reach, carried on the
// session's next connection: an attempt every `retry_every` for up to `offline_limit`, until
// one connects (true) or fails otherwise than in transport, or `give_up` says so (false).
bool deliver_end(SessionConnector& connector, const SessionLoopTimings& timings, const std::function<bool()>& give_up);

}  // namespace vq::agent
