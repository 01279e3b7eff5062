// Recording and sound: features a technician asks for and the person allows during the session.
// Every technician learns where each stands from the Recording and Sound control events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vq-engine/grant_table.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

enum class FeatureEntry : std::uint8_t { asking, on };

struct FeatureQuestion {
  std::optional<ParticipantId> participant;
  std::uint64_t since = 0;  // session clock
  bool mark = false;        // kept by the customer side; cleared when the question changes
  // Also the customer side's: the question reached the person's window, and since when the
  // person has had that window in front (with `mark`).
  bool on_screen = false;
  std::uint64_t mark_at = 0;
};

struct FeatureState {
  std::vector<ParticipantId> pending;  // requests in arrival order, each participant once
  FeatureQuestion question;
  std::map<ParticipantId, FeatureEntry> participants;
  std::set<ParticipantId> not_shown;
  std::map<ParticipantId, std::uint64_t> last_request;
};

// Reasons, numbered as the server's recording and sound change messages number them.
inline constexpr std::uint8_t kFeatureReasonTechnician = 1;
inline constexpr std::uint8_t kFeatureReasonCustomerDeclined = 2;
inline constexpr std::uint8_t kFeatureReasonCustomerStopped = 3;
inline constexpr std::uint8_t kFeatureReasonEnded = 4;
inline constexpr std::uint8_t kFeatureReasonNotAllowed = 5;

struct FeatureChange {
  FeatureKind kind = FeatureKind::recording;
  ParticipantId participant;
  bool on = false;
  std::uint8_t reason = 0;
  bool operator==(const FeatureChange&) const = default;
};

struct SessionParticipant {
  ParticipantId id;
  bool online = false;
};

// The part of the customer session state that grants and features read and write; the customer
// side keeps it behind its state lock.
struct GrantedSession {
  bool ended = false;   // the state's ended mark
  bool active = false;  // phase "session" or "reconnecting"
  std::vector<SessionParticipant> participants;  // as the latest snapshot lists them
  std::optional<GrantTable> grants;              // none until the session has one
  FeatureState recording;
  FeatureState sound;
  std::vector<FeatureChange> feature_changes;    // outgoing, drained by the customer side

  FeatureState& feature(FeatureKind kind) { return kind == FeatureKind::recording ? recording : sound; }
  const FeatureState& feature(FeatureKind kind) const {
    return kind == FeatureKind::recording ? recording : sound;
  }
  bool present(const ParticipantId& id) const;
};

std::uint8_t feature_grant_flag(FeatureKind kind);
bool grant_allows_feature(const GrantedSession& state, FeatureKind kind, const ParticipantId& id, std::uint64_t now);
// Present participants that the grant table lets view, in participant-list order.
std::vector<ParticipantId> list_connected_participants(const GrantedSession& state, std::uint64_t now);
// Participants whose feature is on and still allowed by their grant, in id order.
std::vector<ParticipantId> list_feature_users(const GrantedSession& state, FeatureKind kind, std::uint64_t now);
// Appends the change entries; true when an empty placeholder was among them.
bool record_feature_changes(GrantedSession& state, FeatureKind kind,
                            const std::vector<std::optional<FeatureChange>>& changes);

// The transport's command sender, once the transport has started.
class TransportSlot {
 public:
  void fill(transport::Sender<transport::DriverInput> commands);
  std::optional<transport::Sender<transport::DriverInput>> commands() const;

 private:
  mutable std::mutex mutex_;
  std::optional<transport::Sender<transport::DriverInput>> commands_;
};

// What the feature functions need of the host: its state behind its lock, the transport slot,
// the session clock, publishing the person's view and the recipients of operation 0.
struct FeatureSite {
  std::mutex& state_lock;
  GrantedSession& state;
  TransportSlot& transport;
  std::function<std::uint64_t()> now;
  std::function<void()> publish;
  std::function<std::vector<ParticipantId>()> recipients;
};

void send_feature_state(FeatureSite& site, FeatureKind kind, const ParticipantId& participant);
void send_feature_state_to_all(FeatureSite& site, FeatureKind kind);
void request_feature(FeatureSite& site, FeatureKind kind, const ParticipantId& participant, bool on);
void announce_features(FeatureSite& site, const ParticipantId& participant);

}  // namespace vq::engine
