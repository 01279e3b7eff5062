// What the helper's windows show, as plain data: the state the session's threads store for the
// windows, the texts of the bar, the prompts and the privacy cover, the bar's fold rule and
// layout, and the clock that decides when a prompt may be answered. No Qt here: the windows
// (helper_windows.hpp) only draw what these functions say.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vq-engine/session_host.hpp"
#include "vq-proto/velmarquin/agent/v1/agent.hpp"

namespace vq::helper_ui {

namespace agent = ::velmarquin::agent::v1;
using engine::FeatureKind;

// A technician asking the person for something: who (for the answer) and the name to show.
struct Ask {
  std::string participant;
  std::string name;
  bool operator==(const Ask&) const = default;
};

// The privacy screen as the feature state puts it: on (the cover is up) or asking.
struct PrivacyUi {
  bool cover = false;
  std::vector<std::string> holders;  // display names of those who may hide the screen
  std::string organization;
  std::optional<Ask> asking;
  bool cover_unavailable_asked = false;  // asked for, but this desktop cannot hide the screen
  bool operator==(const PrivacyUi&) const = default;
};

// Recording or sound as the feature state puts it.
struct FeatureUi {
  FeatureKind kind = FeatureKind::recording;
  std::vector<std::string> active;  // display names of those recording, or listening
  std::optional<Ask> asking;
  bool operator==(const FeatureUi&) const = default;
};

struct BarParticipant {
  std::string name;
  bool can_control = false;
  bool operator==(const BarParticipant&) const = default;
};

// Everything the windows show; written by the session's threads under the windows' lock.
struct UiData {
  std::vector<BarParticipant> participants;
  std::vector<agent::Technician> technicians;
  std::optional<agent::Prompt> prompt;
  std::uint64_t prompt_serial = 0;  // counts the prompts stored
  std::string invited_by;
  engine::DisplayState displays;
  bool previews = false;
  std::vector<engine::DisplayId> shared;
  std::optional<engine::FileAsk> file_ask;  // the offer to ask about
  std::string file_status;
  std::optional<std::string> last_file_answered;  // key
  PrivacyUi privacy;
  std::optional<std::string> privacy_last_answered;  // participant
  std::uint64_t privacy_generation = 0;
  std::array<FeatureUi, 2> features{FeatureUi{FeatureKind::recording, {}, {}}, FeatureUi{FeatureKind::sound, {}, {}}};
  std::array<std::optional<std::string>, 2> feature_last_answered;
  std::array<std::uint64_t, 2> feature_generation{};
  std::optional<std::string> hotkey;  // the kill hotkey's label
  bool not_shared = false;  // the session's engine did not start: nobody sees the screen
  bool capture_stopped = false;  // the screen's capture failed during the session, for now
  bool ended = false;
};

// Storing what a thread reports; true when the windows must be brought in line.
bool store_participants(UiData& d, const std::vector<agent::Technician>& technicians,
                        const std::vector<std::string>& controllers, bool killed);
bool store_prompt(UiData& d, const agent::Prompt& prompt);
bool store_invited_by(UiData& d, const std::string& name);
bool store_not_shared(UiData& d);
bool store_capture_stopped(UiData& d, bool stopped);
bool store_displays(UiData& d, const engine::DisplayState& displays);
bool store_previews(UiData& d, bool running);
bool store_shared(UiData& d, const std::vector<engine::DisplayId>& displays);
bool store_files(UiData& d, const engine::FileViewState& files);
bool store_privacy(UiData& d, const PrivacyUi& privacy);
bool store_feature(UiData& d, const FeatureUi& feature);

// Texts.
// More than 60 characters: the first 40, "…" and the last 16.
std::string shorten_name(std::string_view name);
// "1023 bytes", "1.5 KB", ... up to GB, rounded half up to one decimal.
std::string size_text(std::uint64_t bytes);
// "A", "A and B", "A, B and C".
std::string join_names(const std::vector<std::string>& names);
// The display name of a participant, or "A technician".
std::string technician_name(const std::vector<agent::Technician>& technicians, std::string_view participant);

enum class PromptKind : std::uint8_t { consent, file, privacy, recording, sound };

// Button ids of the prompts and the bar.
namespace button {
inline constexpr int kEnd = 101, kAllowControl = 102, kOnlySee = 103, kConsentRefuse = 104, kStopAllowing = 105,
                     kHideBar = 108, kShowBar = 109, kSaveFile = 111, kDeclineFile = 112, kAllowPrivacy = 113,
                     kRefusePrivacy = 114, kAllowRecording = 115, kRefuseRecording = 116, kStopRecording = 117,
                     kAllowSound = 118, kRefuseSound = 119, kStopSound = 120;
}

struct PromptButton {
  int id = 0;
  std::string caption;
  bool accept = false;  // starts disabled
  bool operator==(const PromptButton&) const = default;
};

struct PromptContent {
  PromptKind kind = PromptKind::consent;
  std::string text;
  std::vector<PromptButton> buttons;
  int refuse_id = 0;  // what closing the window answers
  bool operator==(const PromptContent&) const = default;
};

PromptContent consent_prompt(const agent::Prompt& prompt, const std::string& invited_by);
PromptContent file_prompt(const engine::FileAsk& ask, const std::vector<agent::Technician>& technicians);
PromptContent privacy_prompt(const std::string& name);
// `other` tells that the same technician is active in the other kind too.
PromptContent feature_prompt(FeatureKind kind, const std::string& name, bool other);

// The three blocks of the privacy cover.
std::array<std::string, 3> cover_texts(const PrivacyUi& privacy, const std::optional<std::string>& hotkey);

// The session bar.
struct BarButton {
  int id = 0;
  std::string caption;
  int x = 0;  // from the bar's left edge
  int width = 0;
  bool operator==(const BarButton&) const = default;
};
struct BarLayout {
  int width = 0;
  int height = 0;
  std::vector<BarButton> buttons;
  int texts_end = 0;  // where the texts must end: the x of "Hide bar"
};
BarLayout bar_layout(bool folded, bool stop_allowing, bool recording, bool sound);

// The fold rule: the bar unfolds by itself when who is connected, what they may do, recording,
// sound or previews change, or a display is shared that was not when it was folded.
class FoldRule {
 public:
  void fold(std::vector<std::string> keys);
  void unfold() { folded_ = false; }
  // One run of the windows' sync; returns whether the bar stays folded.
  bool update(const std::vector<std::string>& keys, const std::set<engine::DisplayId>& shared);
  bool folded() const { return folded_; }

 private:
  bool folded_ = false;
  std::vector<std::string> folded_for_;
  std::set<engine::DisplayId> shared_;
};

struct BarTexts {
  std::string display;
  std::string status;
  std::string hotkey;
  std::vector<std::string> keys;  // of the fold rule
  std::set<engine::DisplayId> shared;
  std::optional<engine::DisplayId> current;  // the display the bar sits on, when the text names it
  bool operator==(const BarTexts&) const = default;
};
BarTexts bar_texts(const UiData& d);

// When a prompt may be answered: its accept buttons are enabled once the prompt has been visible
// on the person's normal desktop for 1.1 seconds; that moment is reported as "shown". A consent
// prompt's time to answer runs from when it was first visible, not from when it was made.
class PromptClock {
 public:
  static constexpr std::uint64_t kEnableAfterMs = 1100;
  explicit PromptClock(std::optional<std::uint32_t> expires_after_ms = std::nullopt)
      : expires_after_ms_(expires_after_ms) {}
  struct Step {
    bool enable = false;  // enable the accept buttons and report the prompt shown
    bool expire = false;  // close the prompt without an answer
    bool operator==(const Step&) const = default;
  };
  Step tick(std::uint64_t now_ms, bool visible, bool desktop_default);
  bool enabled() const { return enabled_; }
  std::optional<std::uint64_t> expires_at() const { return expires_at_; }

 private:
  std::optional<std::uint32_t> expires_after_ms_;
  std::optional<std::uint64_t> visible_since_;
  std::optional<std::uint64_t> expires_at_;
  bool enabled_ = false;
  bool expired_ = false;
};

}  // namespace vq::helper_ui
