/*
 * Turns state reported by the service and engine into what the helper's windows show. The store
 * functions clean incoming names, write them into UiData and return whether the interface needs
 * refreshing. The prompt builders, cover_texts() and bar_texts() then make wording and buttons
 * from that state, and bar_layout() computes where the bar's buttons go. FoldRule decides when a
 * folded bar must open again, using the keys and shared displays that bar_texts() collects.
 * PromptClock decides when a prompt's accepting buttons become usable and when it expires. The
 * code here touches no widgets, and time is passed in by the caller.
 */
#include "vq-helper-ui/ui_model.hpp"

#include <algorithm>

#include "vq-core/display_text.hpp"

namespace vq::helper_ui {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Start of each UTF-8 character; a stray continuation byte counts as a character of its own.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A start is a byte that is not a continuation byte, the very first byte, or a byte four past
    // the last start. Malformed text therefore cannot form an endless character: five bytes of
    // 0x80 give starts 0 and 4.
    if ((byte & 0xC0) != 0x80 || starts.empty() || i - starts.back() >= 4) starts.push_back(i);
  }
  return starts;
}

// Writes only on a difference and returns true only then, so repeating the same state causes no
// refresh.
template <class T>
bool store(T& place, const T& value) {
  if (place == value) return false;
  place = value;
  return true;
}

}  // namespace

// Every name the person reads comes from the service, which has it from the server: each goes
// through the one display rule when it arrives (an empty name reads "A technician" where shown).
bool store_participants(UiData& d, const std::vector<agent::Technician>& technicians,
                        const std::vector<std::string>& controllers, bool killed) {
  d.technicians = technicians;
  // Cleaned before the participants are built, since these copy the name from here.
  for (auto& t : d.technicians) t.display_name = core::display_name(t.display_name);
  d.participants.clear();
  // When killed is set nobody is listed as a participant, but the technicians stay, so
  // technician_name() can still resolve them.
  if (!killed) {
    for (const auto& t : d.technicians) d.participants.push_back({t.display_name, contains(controllers, t.participant_id)});
  }
  return true;
}

bool store_prompt(UiData& d, const agent::Prompt& prompt) {
  d.prompt = prompt;
  d.prompt->technician_name = core::display_name(prompt.technician_name);
  // Advances even when an identical prompt arrives, so a repeated question can be told from the
  // one before it.
  ++d.prompt_serial;
  return true;
}

// No name means no organization invited this computer; a name with nothing visible still did.
bool store_invited_by(UiData& d, const std::string& name) {
  return store(d.invited_by, name.empty() ? name : core::display_name_or(name, core::kUnnamedOrganization));
}
bool store_not_shared(UiData& d) { return store(d.not_shared, true); }
bool store_capture_stopped(UiData& d, bool stopped) { return store(d.capture_stopped, stopped); }
bool store_displays(UiData& d, const engine::DisplayState& displays) { return store(d.displays, displays); }
bool store_previews(UiData& d, bool running) { return store(d.previews, running); }
bool store_shared(UiData& d, const std::vector<engine::DisplayId>& displays) { return store(d.shared, displays); }

bool store_files(UiData& d, const engine::FileViewState& files) {
  std::optional<engine::FileAsk> ask = files.asking;
  // The engine may still report a question the person has just answered. Matching its key against
  // the last answer keeps the prompt from coming back.
  if (ask && d.last_file_answered == ask->key) ask.reset();
  std::string status;
  auto moving = std::find_if(files.transfers.begin(), files.transfers.end(),
                             [](const engine::FileLine& l) { return l.incoming && l.state == "moving"; });
  if (moving != files.transfers.end()) {
    status = "Receiving " + shorten_name(moving->name);
  } else {
    // With nothing moving, the first incoming line that is not waiting decides. If its state is
    // other than "saved", the status is empty, even when a later line was saved.
    auto line = std::find_if(files.transfers.begin(), files.transfers.end(),
                             [](const engine::FileLine& l) { return l.incoming && l.state != "waiting"; });
    if (line != files.transfers.end() && line->state == "saved") {
      status = "Saved " + shorten_name(line->name) + " in Downloads/Velmarquin";
    }
  }
  // Both stores run before the results are combined. Joined directly with ||, a changed question
  // would skip the status update.
  const bool a = store(d.file_ask, ask);
  const bool b = store(d.file_status, status);
  return a || b;
}

namespace {

void clean_names(std::vector<std::string>& names) {
  for (auto& n : names) n = core::display_name_or(n, core::kUnnamedTechnician);
}

void clean_ask(std::optional<Ask>& ask) {
  if (ask) ask->name = core::display_name_or(ask->name, core::kUnnamedTechnician);
}

}  // namespace

// Works on a copy, so names are cleaned before the comparison with the stored state. Comparing raw
// names would report a change each time cleaning altered one.
bool store_privacy(UiData& d, const PrivacyUi& given) {
  PrivacyUi privacy = given;
  clean_names(privacy.holders);
  clean_ask(privacy.asking);
  if (!privacy.organization.empty())
    privacy.organization = core::display_name_or(privacy.organization, core::kUnnamedOrganization);
  bool moved = false;
  if (!privacy.asking) {
    d.privacy_last_answered.reset();
    // The generation advances only when a pending question goes away, so this must read the old
    // d.privacy before store() replaces it. Clearing the last answer as well lets a later question
    // be asked afresh.
    if (d.privacy.asking) ++d.privacy_generation, moved = true;
  }
  return store(d.privacy, privacy) || moved;
}

bool store_feature(UiData& d, const FeatureUi& given) {
  FeatureUi feature = given;
  clean_names(feature.active);
  clean_ask(feature.asking);
  // The kind is the array index, so each feature keeps its own answer and generation. bar_texts()
  // relies on recording being at 0 and sound at 1.
  const auto k = static_cast<std::size_t>(feature.kind);
  bool moved = false;
  if (!feature.asking) {
    d.feature_last_answered[k].reset();
    if (d.features[k].asking) ++d.feature_generation[k], moved = true;
  }
  return store(d.features[k], feature) || moved;
}

// Keeps the beginning and the end, where a file's extension is. A name of 61 characters becomes
// the first 40, an ellipsis and the last 16, 57 in all; 60 or fewer stay as they are. Cuts fall on
// character starts, so no UTF-8 sequence is split.
std::string shorten_name(std::string_view name) {
  const auto starts = character_starts(name);
  if (starts.size() <= 60) return std::string(name);
  return std::string(name.substr(0, starts[40])) + "\u2026" + std::string(name.substr(starts[starts.size() - 16]));
}

// For 1536 bytes the unit stays KB and v = 1 * 10 + (5120 + 512) / 1024 = 15, giving "1.5 KB". The
// unit is chosen before rounding, so 1048575 bytes reads "1024.0 KB". Sizes beyond GB stay in GB.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr std::array<const char*, 3> kUnits{"KB", "MB", "GB"};
  std::size_t unit = 0;
  std::uint64_t size = 1024;
  while (unit + 1 < kUnits.size() && bytes / 1024 >= size) size *= 1024, ++unit;
  // Tenths of the unit, rounded half up, without overflow for any size.
  const std::uint64_t v = bytes / size * 10 + (bytes % size * 10 + size / 2) / size;
  return std::to_string(v / 10) + "." + std::to_string(v % 10) + " " + kUnits[unit];
}

std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  std::string head;
  // Stops before the last name, which is joined with "and": three names read "A, B and C".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) head += (i ? ", " : "") + names[i];
  return head + " and " + names.back();
}

// An unknown participant and one with an empty name both get the generic wording, so a sentence
// never starts with a blank.
std::string technician_name(const std::vector<agent::Technician>& technicians, std::string_view participant) {
  for (const auto& t : technicians) {
    if (t.participant_id == participant && !t.display_name.empty()) return t.display_name;
  }
  return "A technician";
}

PromptContent consent_prompt(const agent::Prompt& prompt, const std::string& invited_by) {
  std::string who = prompt.technician_name.empty() ? "A technician" : prompt.technician_name;
  if (!invited_by.empty()) who += " from " + invited_by;
  std::string tail;
  // Three cases: no value adds no sentence about a timeout, true warns that they connect anyway,
  // false says they won't.
  if (prompt.connects_unanswered) {
    // Rounded up to whole seconds, so 30500 ms reads 31. Widening first keeps the added 999 from
    // wrapping.
    const std::string seconds = std::to_string((std::uint64_t(prompt.timeout_ms) + 999) / 1000);
    tail = *prompt.connects_unanswered
               ? " If you don\u2019t answer within " + seconds + " seconds, they connect anyway."
               : " If you don\u2019t answer within " + seconds + " seconds, they won\u2019t connect.";
  }
  PromptContent c{PromptKind::consent, who + " wants to connect to this computer." + tail, {}, button::kConsentRefuse};
  // Without control on offer, this single accepting button keeps the kAllowControl id and only its
  // caption changes. Whoever handles the answer must not read that id alone as a grant of control.
  c.buttons.push_back({button::kAllowControl, prompt.allow_control ? "Allow control" : "Allow", true});
  if (prompt.allow_control) c.buttons.push_back({button::kOnlySee, "Only let them see", true});
  c.buttons.push_back({button::kConsentRefuse, "Don\u2019t allow", false});
  return c;
}

PromptContent file_prompt(const engine::FileAsk& ask, const std::vector<agent::Technician>& technicians) {
  const std::string first = technician_name(technicians, ask.from) + " wants to send you a file: " +
                            shorten_name(ask.name) + " (" + size_text(ask.size) + ").";
  const std::string text =
      first + (ask.program ? " This is a program. Only save it if you asked for it, and never run a program because "
                             "a caller told you to."
                           : " Save it to your Downloads folder?");
  // The last field is the answer PromptWindow gives when it is closed, so it must be the id of the
  // declining button.
  return {PromptKind::file,
          text,
          {{button::kSaveFile, "Save to Downloads", true}, {button::kDeclineFile, "Decline", false}},
          button::kDeclineFile};
}

PromptContent privacy_prompt(const std::string& name) {
  return {PromptKind::privacy,
          name + " wants to hide this screen while they work. You'll see a dark screen instead; moving the mouse "
                 "or pressing a key brings it back.",
          {{button::kAllowPrivacy, "Allow", true}, {button::kRefusePrivacy, "Don\u2019t allow", false}},
          button::kRefusePrivacy};
}

// `other` says that the other feature matters too: a recording prompt then mentions the sound, and
// a sound prompt mentions the recording. The person thus learns of the combination whichever is
// asked second.
PromptContent feature_prompt(FeatureKind kind, const std::string& name, bool other) {
  if (kind == FeatureKind::recording) {
    const std::string text =
        name + (other ? " wants to record this session, with the sound they hear from your computer."
                      : " wants to record this session.") +
        " The recording is a video of what they see of your screen, saved on their computer. You can stop it at "
        "any time.";
    return {PromptKind::recording,
            text,
            {{button::kAllowRecording, "Allow", true}, {button::kRefuseRecording, "Don\u2019t allow", false}},
            button::kRefuseRecording};
  }
  const std::string text =
      name + " wants to hear your computer's sound: calls, videos and anything else it plays. Not your microphone." +
      (other ? " They're recording this session, so the sound will be in their recording too." : "") +
      " You can stop it at any time.";
  return {PromptKind::sound,
          text,
          {{button::kAllowSound, "Allow", true}, {button::kRefuseSound, "Don\u2019t allow", false}},
          button::kRefuseSound};
}

std::array<std::string, 3> cover_texts(const PrivacyUi& privacy, const std::optional<std::string>& hotkey) {
  std::string names = join_names(privacy.holders);
  // The organization is added only to real names; the generic wording stands alone.
  if (names.empty()) {
    names = "A technician";
  } else if (!privacy.organization.empty()) {
    names += " from " + privacy.organization;
  }
  return {"This computer is being worked on remotely",
          names + " can see it. The screen is hidden here while they work.",
          "Move the mouse or press a key to see it again. " +
              (hotkey ? "To end the session, press " + *hotkey + " or End on the bar at the top."
                      : std::string("To end the session, press End on the bar at the top."))};
}

BarLayout bar_layout(bool folded, bool stop_allowing, bool recording, bool sound) {
  BarLayout l;
  if (folded) {
    l.width = 44, l.height = 22;
    l.buttons.push_back({button::kShowBar, "Show the Velmarquin bar", 0, 44});
    return l;
  }
  // Each optional part widens the bar by what its button takes: 128 is 120 plus a gap of 8, and
  // 108 is 100 plus 8. For stop_allowing, 190 - 52 = 138 is 130 plus 8. Change a button's width
  // and this sum must change with it.
  l.width = 640 + (stop_allowing ? 190 : 52) + (recording ? 128 : 0) + (sound ? 108 : 0);
  l.height = 44;
  int right = l.width - 8;
  // Places buttons from the right edge leftwards, so the order of the calls is the order on screen
  // from right to left.
  auto place = [&](int id, const char* caption, int width) {
    l.buttons.push_back({id, caption, right - width, width});
    right -= width + 8;
  };
  place(button::kEnd, "End", 60);
  if (stop_allowing) place(button::kStopAllowing, "Stop allowing\u2026", 130);
  if (recording) place(button::kStopRecording, "Stop recording", 120);
  if (sound) place(button::kStopSound, "Stop sound", 100);
  place(button::kHideBar, "Hide bar", 72);
  // The last button placed is the leftmost, so the texts must end at its x. In the plain bar, 692
  // wide, that is 544, and the optional buttons leave it at 544.
  l.texts_end = l.buttons.back().x;
  return l;
}

void FoldRule::fold(std::vector<std::string> keys) {
  folded_for_ = std::move(keys);
  folded_ = true;
}

// A folded bar opens when the keys differ in content or order, or when a display is shared that
// was not in the remembered set. A display that stops being shared does not open it.
bool FoldRule::update(const std::vector<std::string>& keys, const std::set<engine::DisplayId>& shared) {
  if (folded_) {
    const bool new_display = std::any_of(shared.begin(), shared.end(), [&](auto id) { return !shared_.count(id); });
    if (keys != folded_for_ || new_display) folded_ = false;
  }
  // The remembered set is frozen while folded. Updating it then would not open the bar, but would
  // make a display that was dropped and shared again look new.
  if (!folded_) shared_ = shared;
  return folded_;
}

BarTexts bar_texts(const UiData& d) {
  BarTexts t;
  // Display text.
  const auto& list = d.displays.displays;
  // The current display may be missing from the list; it is then left out and no display text is
  // made.
  const bool known_current =
      d.displays.current && std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.id == *d.displays.current; });
  std::set<engine::DisplayId> ids;
  for (auto id : d.shared) {
    if (std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.id == id; })) ids.insert(id);
  }
  // Copied before the current display is added below, so the fold rule sees only displays that are
  // actually shared and listed.
  t.shared = ids;
  if (list.size() >= 2 && known_current) {
    ids.insert(*d.displays.current);
    t.current = d.displays.current;
    std::vector<std::string> names;
    for (auto id : ids) names.push_back(std::to_string(id));
    t.display = names.size() == 1 ? "Display " + names.front() : "Displays " + join_names(names);
    std::set<engine::DisplayId> all;
    for (const auto& x : list) all.insert(x.id);
    // "of N" is added only when the ids are exactly 1 to N. With displays 1, 2 and 3, sharing 1
    // while 3 is current gives "Displays 1 and 3 of 3"; ids 1 and 4 get no total.
    bool numbered = true;
    for (std::size_t i = 1; i <= list.size(); ++i) numbered = numbered && all.count(engine::DisplayId(i));
    if (numbered && all.size() == list.size()) t.display += " of " + std::to_string(list.size());
    if (d.previews) t.display += " + small views";
  }
  // Status text.
  std::vector<std::string> control, view;
  for (const auto& p : d.participants) (p.can_control ? control : view).push_back(p.name);
  std::vector<std::string> parts;
  const auto& recorders = d.features[0].active;
  const auto& listeners = d.features[1].active;
  if (!recorders.empty()) {
    std::vector<std::string> with_sound;
    for (const auto& r : recorders) {
      // Recorders and listeners are matched by displayed name, the only identity these lists
      // carry.
      if (contains(listeners, r)) with_sound.push_back(r);
    }
    std::string part = join_names(recorders) + (recorders.size() == 1 ? " is" : " are") + " recording";
    if (!with_sound.empty()) part += " (" + join_names(with_sound) + " with sound)";
    parts.push_back(part);
  }
  if (!listeners.empty()) parts.push_back(join_names(listeners) + " can hear the computer");
  if (d.not_shared) {
    // Nothing is shared: the people are connected, and that is all the bar says of them.
    std::vector<std::string> all = control;
    all.insert(all.end(), view.begin(), view.end());
    if (!all.empty()) parts.push_back(join_names(all) + (all.size() == 1 ? " is" : " are") + " connected");
    parts.push_back("Your screen isn't shared: it can't be on this desktop");
  } else {
    if (!control.empty()) parts.push_back(join_names(control) + " can control");
    if (!view.empty()) parts.push_back(join_names(view) + " can see your " + (list.size() >= 2 ? "screens" : "screen"));
    if (d.capture_stopped) parts.push_back("Your screen isn't shared right now: the desktop stopped sending it");
  }
  if (!d.file_status.empty()) parts.push_back(d.file_status);
  if (d.privacy.cover) parts.push_back("Screen hidden");
  if (d.privacy.cover_unavailable_asked) parts.push_back("Screen hiding is not available on this desktop");
  for (const auto& p : parts) t.status += (t.status.empty() ? "" : " \u00b7 ") + p;
  if (d.hotkey) t.hotkey = "End: " + *d.hotkey;
  // Keys of the fold rule.
  if (d.previews) t.keys.push_back("previews");
  // The prefix makes a change from viewing to control a different key, which opens a folded bar.
  // File status, a stopped capture and the privacy cover add no key, so they leave it folded.
  for (const auto& p : d.participants) t.keys.push_back((p.can_control ? "control:" : "view:") + p.name);
  for (const auto& r : recorders) t.keys.push_back("recording:" + r);
  for (const auto& l : listeners) t.keys.push_back("sound:" + l);
  return t;
}

// Enabling and expiring are each reported in one step only, and after expiry the steps are empty.
// now_ms must not run backwards, since the differences are unsigned.
PromptClock::Step PromptClock::tick(std::uint64_t now_ms, bool visible, bool desktop_default) {
  Step s;
  if (expired_) return s;
  // The timeout starts when the prompt is first visible and is not paused by hiding: 30000 ms
  // first seen at 5000 expires at 35000.
  if (visible && expires_after_ms_ && !expires_at_) expires_at_ = now_ms + *expires_after_ms_;
  if (visible && desktop_default) {
    if (!visible_since_) visible_since_ = now_ms;
    // Visibility on the default desktop must be unbroken for kEnableAfterMs; an interruption
    // before that restarts the wait. Once enabled, the clock does not go back.
    if (!enabled_ && now_ms - *visible_since_ >= kEnableAfterMs) enabled_ = s.enable = true;
  } else if (!enabled_) {
    visible_since_.reset();
  }
  if (expires_at_ && now_ms >= *expires_at_) expired_ = s.expire = true;
  return s;
}

}  // namespace vq::helper_ui
