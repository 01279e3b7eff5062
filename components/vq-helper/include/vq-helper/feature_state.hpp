// The privacy screen, recording and sound of a helper session: what technicians asked for, what
// the person allowed, and when either is withdrawn. A plain object on the milliseconds of a
// monotonic clock; the thread "vq-helper-priv" feeds it commands and rounds and carries out
// the actions it returns.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vq-helper/helper_gate.hpp"
#include "vq-helper/helper_host.hpp"
#include "vq-helper/helper_ui.hpp"
#include "vq-proto/velmarquin/input/v1/input.hpp"

namespace vq::helper {

using engine::FeatureKind;
using engine::ParticipantId;

// Privacy reasons and feature reasons, numbered as the service's change records number them.
namespace privacy_reason {
inline constexpr std::int32_t kTechnician = 1, kPersonUsed = 2, kPersonDeclined = 3, kEnded = 4, kNotAllowed = 5,
                              kScreenChanged = 6;
}
namespace feature_reason {
inline constexpr std::int32_t kTechnician = 1, kDeclined = 2, kStopped = 3, kEnded = 4, kNotAllowed = 5;
}

namespace feature_action {
struct CoverOn {};
struct CoverOff {};
struct ShowPrivacyPrompt { ParticipantId participant; };
struct HidePrivacyPrompt {};
struct PrivacyChange {
  ParticipantId participant;
  bool on = false;
  std::int32_t reason = 0;
};
struct PrivacyEvent { std::optional<ParticipantId> only; };  // none: every recipient
struct FeatureChange {
  FeatureKind kind = FeatureKind::recording;
  ParticipantId participant;
  bool on = false;
  std::int32_t reason = 0;
};
struct FeatureEvent {
  FeatureKind kind = FeatureKind::recording;
  std::optional<ParticipantId> only;
};
struct ShowFeature { FeatureKind kind = FeatureKind::recording; };
// Tell the person that a technician asked to hide the screen where no cover can be offered.
struct CoverUnavailable {};
}  // namespace feature_action
using FeatureAction =
    std::variant<feature_action::CoverOn, feature_action::CoverOff, feature_action::ShowPrivacyPrompt,
                 feature_action::HidePrivacyPrompt, feature_action::PrivacyChange, feature_action::PrivacyEvent,
                 feature_action::FeatureChange, feature_action::FeatureEvent, feature_action::ShowFeature,
                 feature_action::CoverUnavailable>;

struct FeatureRound {
  GateState gate;               // the snapshot of this round
  bool ended = false;           // check_session_ended
  bool person_used = false;     // the person's own input arrived since the last round
  bool someone_present = false;
  bool desktop_default = true;  // the person's desktop is the normal one (no lock screen)
};

// Whether someone sits at the computer: input counted from the UI's idle counter, with a grace
// period after the person allows the privacy screen. From a source that cannot tell injected
// input apart, input within 350 ms of an injection is the injection's.
// A source that cannot tell at all (`known` false) counts as someone present.
class PresenceTracker {
 public:
  // One round; true in `used` when the person's own input arrived since the last round.
  struct Seen {
    bool used = false;
    bool present = false;
  };
  Seen update(std::uint64_t now_ms, const HelperUiSink::Idle& idle,
              std::optional<std::uint64_t> last_injected_ms = std::nullopt);
  void start_grace(std::uint64_t now_ms) { grace_start_ = now_ms, last_ignored_.reset(); }

 private:
  bool first_ = true;
  std::optional<std::uint64_t> last_local_;
  std::uint64_t last_count_ = 0;
  std::optional<std::uint64_t> grace_start_;
  std::optional<std::uint64_t> last_ignored_;
};

class FeatureMachine {
 public:
  explicit FeatureMachine(bool cover_supported) : cover_supported_(cover_supported) {}

  // One round: the command (if any) and the checks. The actions in the order to carry them out.
  std::vector<FeatureAction> round(std::uint64_t now_ms, const std::optional<FeatureCommand>& command,
                                   const FeatureRound& in);
  // The end of the session: everything off with reason "ended".
  std::vector<FeatureAction> end(std::uint64_t now_ms, const GateState& gate);

  ::velmarquin::input::v1::Privacy privacy_event(const ParticipantId& to, const GateState& gate) const;
  ::velmarquin::input::v1::ControlEvent feature_event(FeatureKind kind, const ParticipantId& to,
                                                      const GateState& gate) const;
  std::vector<ParticipantId> granted(FeatureKind kind) const;  // ascending
  PrivacyView privacy_view(const GateState& gate) const;
  FeatureView feature_view(FeatureKind kind, const GateState& gate) const;
  bool privacy_on() const { return privacy_.mode == Privacy::Mode::on; }
  bool privacy_asking() const { return privacy_.mode == Privacy::Mode::asking; }
  // True once after the person allowed the privacy screen (the presence grace starts).
  bool take_grace_start() { return std::exchange(grace_start_, false); }

 private:
  struct Privacy {
    enum class Mode : std::uint8_t { off, asking, on } mode = Mode::off;
    ParticipantId participant;
    std::uint64_t requested_at = 0;
    std::optional<std::uint64_t> shown_at;
    std::optional<std::uint64_t> lost_since;
  };
  enum class Entry : std::uint8_t { asking, granted };
  struct Ask {
    ParticipantId participant;
    std::uint64_t requested_at = 0;
    std::optional<std::uint64_t> shown_at;
  };
  struct Kind {
    std::map<ParticipantId, Entry> participants;
    std::vector<Ask> queue;  // the first one is offered to the person
    std::map<ParticipantId, std::uint64_t> last_request;
    std::map<ParticipantId, bool> not_shown;
    std::vector<feature_action::FeatureChange> pending;
    bool changed = false;
  };

  Kind& kind(FeatureKind k) { return kinds_[static_cast<std::size_t>(k)]; }
  const Kind& kind(FeatureKind k) const { return kinds_[static_cast<std::size_t>(k)]; }
  const std::vector<std::string>& holders(FeatureKind k, const GateState& gate) const;
  void handle(std::uint64_t now, const FeatureCommand& command, const FeatureRound& in, std::vector<FeatureAction>& out);
  void privacy_checks(std::uint64_t now, const FeatureRound& in, std::vector<FeatureAction>& out);
  void feature_checks(std::uint64_t now, FeatureKind k, const FeatureRound& in, std::vector<FeatureAction>& out);
  void turn_privacy_on(const ParticipantId& participant, std::vector<FeatureAction>& out);
  void turn_privacy_off(const ParticipantId& participant, std::int32_t reason, std::vector<FeatureAction>& out);
  void remove(FeatureKind k, const ParticipantId& participant, std::optional<std::int32_t> reason);

  bool cover_supported_;
  Privacy privacy_;
  bool not_shown_ = false;
  bool grace_start_ = false;
  bool cover_unavailable_asked_ = false;  // a privacy holder asked while no cover can be offered
  std::optional<std::vector<std::string>> known_holders_;
  std::array<Kind, 2> kinds_;
};

}  // namespace vq::helper
