// Everything the person's side of an attended session knows, in one record behind one mutex.
// The engine's part (grants, features, lease, displays, check codes, files) is the session
// host's record, which the customer side extends; the fields the engine reads are kept in step
// with the customer's own through the setters below.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-engine/customer_host.hpp"
#include "vq-engine/share_failure.hpp"
#include "vq-proto/velmarquin/session/v1/session.hpp"
#include "vq-signal/branding.hpp"

namespace vq::customer {

using engine::ParticipantId;
namespace ses = ::velmarquin::session::v1;

// Where the person is; the stored numbers are the ones below.
enum class Phase : std::uint8_t {
  start = 0,
  enter_code = 1,
  share_question = 2,
  share_stopped = 3,
  share_code = 4,
  connecting = 5,
  session = 6,
  reconnecting = 7,
  ended = 8,
};
enum class Notice : std::uint8_t {
  invalid_code = 0,
  rate_limited = 1,
  cannot_reach = 2,
  refused = 3,
  update_needed = 4,
  not_configured = 5,
  unavailable = 6,
  share_refused = 7,
  share_update_needed = 8,
  share_not_configured = 9,
};
enum class EndedBy : std::uint8_t {
  you = 0,
  reported = 1,
  technician = 2,
  code_expired = 3,
  connection_lost = 4,
  revoked = 5,
  organization_suspended = 6,
  expired = 7,
  wrong_number = 8,
  unknown = 9,
};
enum class Verification : std::uint8_t { email = 0, domain = 1, business = 2, personal = 3, unknown = 4 };
enum class ChatNotice : std::uint8_t { too_fast = 0, not_allowed = 1, not_sent = 2 };

// The texts the pages read.
std::string_view phase_text(Phase p) noexcept;
std::string_view notice_text(Notice n) noexcept;
std::string_view ended_by_text(EndedBy e) noexcept;
std::string_view verification_text(Verification v) noexcept;
std::string_view chat_notice_text(ChatNotice n) noexcept;

// Session kinds.
inline constexpr std::uint8_t kSharingWithGuest = 0;
inline constexpr std::uint8_t kOrganizationCode = 1;
inline constexpr std::uint8_t kPersonalAccountCode = 2;

struct OrganizationInfo {
  std::string name;
  Verification verification = Verification::unknown;
  std::optional<std::string> email;  // a personal account's address
  std::optional<signal::Branding> branding;
  bool operator==(const OrganizationInfo&) const = default;
};

// The person's own answer for one participant.
struct Access {
  bool view = false;
  bool control = false;
  bool operator==(const Access&) const = default;
};

// A pending question whether a participant may take control.
struct ControlAsk {
  bool in_front = false;     // the support window has been in front since since_ms
  std::uint64_t since_ms = 0;
  ParticipantId participant;
  bool asked = false;        // asked through the server: a ControlAnswer is expected
  bool operator==(const ControlAsk&) const = default;
};
struct ControlAskState {
  std::optional<ControlAsk> ask;
  std::uint64_t retry_at_ms = 0;
  std::uint32_t refusals = 0;
  bool present = false;  // copy of window_in_front
  bool operator==(const ControlAskState&) const = default;
};

// The three-number check of a guest session.
struct GuestCheckState {
  std::uint32_t right = 0;  // 0: no check pending
  std::array<std::uint32_t, 3> choices{};
  bool matched = false;
  bool pending() const { return right != 0; }
};

struct GuestRecord {
  ControlAskState control_ask;
  std::optional<std::string> code;          // the share code while it is to be read out
  std::optional<ParticipantId> participant;  // the guest, once the server named them
  GuestCheckState check;
  std::uint64_t ends_at_ms = 0;  // wall clock, 0 = unknown
};

struct PendingChatLine {
  std::string client_id;
  std::string text;
  bool operator==(const PendingChatLine&) const = default;
};

// Incoming chat lines per sender: when each sender's next line is due (the theoretical arrival
// time of a line-per-interval schedule; a burst may run that far ahead of the clock), and the
// same for all senders together but this computer.
struct ChatRate {
  std::map<std::string, std::uint64_t> due_ms;
  std::uint64_t session_due_ms = 0;
};

struct PrivacyReport {
  ParticipantId participant;
  bool on = false;
  std::int32_t reason = 0;
};

struct CustomerState : engine::CustomerSessionState {
  CustomerState() { clipboard_choice = true; }

  Phase phase = Phase::connecting;
  std::optional<Notice> notice;
  std::optional<EndedBy> ended_by;
  // The server's own reason when it ended the session (its EndReason value).
  std::optional<std::int32_t> server_end_reason;
  bool closing = false;
  std::uint8_t session_kind = kSharingWithGuest;
  bool window_in_front = false;
  std::optional<OrganizationInfo> organization;
  std::optional<std::string> requested_by;
  std::vector<ses::Participant> participants;  // the snapshot's, filtered, in its order
  std::map<ParticipantId, Access> allowed;
  std::string session_id;  // of the running session's grants
  std::optional<std::string> hotkey;
  bool chat_available = false;
  std::optional<ChatNotice> chat_notice;
  std::vector<ses::ChatMessage> chat_messages;  // in the order written, as the server sent them
  std::vector<PendingChatLine> pending_chat;
  ChatRate chat_rate;
  std::uint64_t chat_dropped = 0;  // incoming lines dropped for coming too fast
  std::optional<ParticipantId> own_participant_id;
  ControlAskState see_first_ask;
  std::optional<GuestRecord> guest;
  std::vector<PrivacyReport> privacy_changes;  // outgoing; this app never makes any
  std::optional<std::string> receive_folder;  // where received files are saved, once known
  // Why this session shares nothing: its engine did not start. Nobody is then told that they
  // can see the screen.
  std::optional<engine::ShareFailure> share_failure;
  // Why the running engine's capture stopped during the session, until its picture is back; the
  // technicians stay connected and may still use the computer.
  std::optional<engine::ShareFailure> capture_stopped;

  // Setters that keep the engine's view of the state in step.
  void set_phase(Phase p);
  void set_closing();
  void set_participants(std::vector<ses::Participant> list);
  void sync_guest_check();

  const ses::Participant* find_participant(const ParticipantId& id) const;
  // Listed with status PENDING or APPROVED.
  bool listed_active(const ParticipantId& id) const;
  bool session_live() const { return phase == Phase::session && !closing; }
};

// The customer mutex must be held for these.

// Moves the state to the end of a session (consents and grants closed, the controller
// released); the first ended_by stays.
void finish_session_state(CustomerState& s, EndedBy by);
// Forgets the participant's consent, answer and see-first question.
void forget_participant(CustomerState& s, const ParticipantId& id);
EndedBy ended_by_for_reason(std::int32_t end_reason) noexcept;
Verification verification_from_text(std::string_view text) noexcept;
Verification verification_from_snapshot(std::int32_t organization_verification) noexcept;

}  // namespace vq::customer
