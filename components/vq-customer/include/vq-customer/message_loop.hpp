// The customer message loop: while one signalling connection of a session is up, the one place
// where the server's messages change the customer state (snapshots, signed grants, the guest
// check, control asks, chat, the end), where the person's decisions go to the server, where
// signals pass between the server and the engine, and where the engine's reports are sent once
// a second.
//
// Its inputs are a narrow set of interfaces, so that an owner other than the desktop app's
// driver can run it over its own connection and engine. Such an owner (the unattended service)
// may add what the desktop app leaves out: an allowance it narrows at any time, a pre-approval
// with which the loop decides pending technicians itself, a snapshot callback, and work of its
// own that shares the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vq-customer/allowance.hpp"
#include "vq-customer/app_state.hpp"
#include "vq-customer/config.hpp"
#include "vq-customer/session_io.hpp"

namespace vq::customer {

// Work of the loop's owner that runs on the loop's thread (for example the events of a helper
// process and a timer of the owner's), polled in turn with the loop's own sources. Whatever
// feeds it rings the app's driver wakeup. To end the session the owner puts command::End on the
// loop's command channel.
class OwnerSource {
 public:
  virtual ~OwnerSource() = default;
  // Handles at most one item that is ready at `now`; true when it handled one.
  virtual bool poll(media::Instant now) = 0;
  // When the owner next has work without a wakeup ringing (its timer), or none.
  virtual std::optional<media::Instant> next_due() const = 0;
};

// Every input but the first four is optional; left out, the loop behaves as the desktop app's.
struct LoopInputs {
  AppState& app;
  SignalLink& link;
  const std::vector<app::VerifyingKey>& keys;
  CommandQueue& commands;
  // The engine's outgoing signals; none without an engine.
  WakeQueue<engine::OutgoingSignal>* outgoing = nullptr;
  // Where signals, ICE servers and permission changes go; none drops them.
  LoopSink* sink = nullptr;
  // The host whose report queues the loop sends; none without one.
  engine::CustomerHost* host = nullptr;
  // The number of displays (0 when unknown).
  std::function<std::uint32_t()> display_count{};
  // The allowance and the generation of it this owner has answered; each new generation
  // judges again whoever holds more than it permits. None: view and control allowed.
  AllowanceWatch* allowance = nullptr;
  // Set by an owner that decides pending technicians itself: read after every snapshot, when
  // the loop decides them (refresh_requests). The desktop app's person decides instead.
  std::function<std::optional<PreApproval>()> pre_approval{};
  // Called with every snapshot the server sends, once it has been applied.
  std::function<void(const ses::SessionSnapshot&)> on_snapshot{};
  // The owner's own work on this thread.
  OwnerSource* owner = nullptr;
  // Why nothing is shared (the engine did not start): each technician who may see the screen
  // is told, instead of getting an offer.
  std::optional<engine::ShareFailure> share_failure{};
};

struct LoopResult {
  enum class Kind { closed, closed_with_code, ended };
  Kind kind = Kind::closed;
  std::optional<std::uint16_t> code;
  bool operator==(const LoopResult&) const = default;
};

// Returns when the connection closes, the session ends, the command channel is finished (as
// command::End), or the app's waits are shut down.
LoopResult run_customer_message_loop(LoopInputs in);

// Minimum negotiated minor versions of the messages that need one.
namespace min_minor {
inline constexpr std::uint32_t report_and_end = 6;
inline constexpr std::uint32_t chat_send = 7;
inline constexpr std::uint32_t display_switch = 20;
inline constexpr std::uint32_t file_transfer_record = 21;
inline constexpr std::uint32_t privacy_change = 23;
inline constexpr std::uint32_t recording_change = 24;
inline constexpr std::uint32_t sound_change = 25;
inline constexpr std::uint32_t check_signals = 26;
inline constexpr std::uint32_t previews_started = 27;
inline constexpr std::uint32_t window_opened = 29;
inline constexpr std::uint32_t control_answer = 32;
}  // namespace min_minor

inline constexpr std::uint64_t kGrantTrustMs = 60'000;
inline constexpr std::uint64_t kReleaseReportMs = 30'000;
inline constexpr std::uint64_t kFeatureAnswerMs = 30'000;
inline constexpr std::uint64_t kFeatureNotSeenMs = 10'000;

// Under the customer mutex.
// A snapshot of another session than the one whose grants this state holds changes nothing:
// false.
bool apply_session_snapshot(CustomerState& s, const ses::SessionSnapshot& snapshot);
// Revocations, then every grant a trusted key signed for this session; true when the state
// has a grant table (and so was looked at).
bool apply_grant_update(CustomerState& s, const ses::GrantUpdate& update, const std::vector<app::VerifyingKey>& keys,
                        std::uint64_t now_ms);
void apply_guest_check(CustomerState& s, const ParticipantId& participant, std::uint32_t number);
void apply_control_asked(CustomerState& s, const ParticipantId& participant, std::uint64_t now_ms);

// For an owner that decides pending technicians itself (the desktop app never calls it).
// Decides every online, pending, unanswered participant: the pre-approved one with view (and
// control when both allow it), everyone else refused; each decision made goes out as a
// ConsentDecision. Nothing is decided unless view is allowed and the pre-approval approves.
void refresh_requests(AppState& app, SignalLink& link, const std::optional<PreApproval>& pre, Allowance allowance);

// Locks, maps the server's reason, finishes the session state, publishes.
void end_for_reason(AppState& app, std::int32_t end_reason);
// Feature upkeep, released controllers, then every queued report sent on the link.
void flush_session_reports(AppState& app, SignalLink& link, engine::CustomerHost* host);
// What the stop callback sends: ReportAndEnd when the server takes it, else EndSession.
signal::Payload end_payload(const std::optional<EndReport>& report, std::uint32_t negotiated_minor);

}  // namespace vq::customer
