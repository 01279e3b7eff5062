/*
 * Turns technicians' requests, the person's answers and the passing of time into actions for the
 * privacy cover, screen recording and sound. PresenceTracker judges from idle readings whether the
 * person is there and has just used the computer. Each FeatureMachine round applies at most one
 * command, then checks deadlines and rights, and returns the resulting actions in order without
 * carrying them out. A request is granted at once when nobody is present and becomes a prompt
 * otherwise. The clock comes in as an argument, so every deadline is measured against the caller's
 * milliseconds.
 */
#include "vq-helper/feature_state.hpp"

#include <algorithm>
#include <utility>

namespace vq::helper {

namespace in = ::velmarquin::input::v1;
using Tag = FeatureCommand::Tag;

namespace {

constexpr std::uint64_t kPresentForMs = 300'000;
constexpr std::uint64_t kPromptNotShownMs = 10'000;
constexpr std::uint64_t kPromptUnansweredMs = 30'000;
constexpr std::uint64_t kLostHolderMs = 10'000;
constexpr std::uint64_t kRepeatRequestMs = 1'000;
constexpr std::uint64_t kGraceMs = 5'000;
constexpr std::uint64_t kGraceGapMs = 1'000;
constexpr std::uint64_t kInjectionEchoMs = 350;
constexpr std::string_view kNoName = "A technician";

// A participant who is no longer in the gate's list still gets a readable name, as the views may
// name one who has left.
std::string display_name(const GateState& gate, const ParticipantId& id) {
  for (const auto& t : gate.technicians) {
    if (t.participant_id == id) return t.display_name;
  }
  return std::string(kNoName);
}

}  // namespace

// Works on the change of the input counter between readings: a new value is one use, however many
// inputs it stands for. `used` is true just for the reading that saw the change, while `present`
// lasts for kPresentForMs after the last counted input.
PresenceTracker::Seen PresenceTracker::update(std::uint64_t now_ms, const HelperUiSink::Idle& idle,
                                              std::optional<std::uint64_t> last_injected_ms) {
  Seen seen;
  if (!idle.known) {
    // Doubt counts as someone at the computer, so that nothing is granted without asking.
    seen.present = true;
    return seen;
  }
  if (first_) {
    // The first reading sets the baseline and is never a use. Its idle time still dates the last
    // input: idle 60'000 at 1'000'000 gives 940'000, so the person counts as present until
    // 1'240'000.
    first_ = false;
    last_count_ = idle.input_count;
    if (idle.idle_ms <= now_ms) last_local_ = now_ms - idle.idle_ms;
  } else if (idle.input_count != last_count_) {
    last_count_ = idle.input_count;
    // A source that counts every input cannot tell an injection from the person, so a change
    // within 350 ms after an injection is put down to the injection. With `own_input_only` the
    // change is the person's and this test is skipped.
    bool ignored = !idle.own_input_only && last_injected_ms && *last_injected_ms <= now_ms &&
                   now_ms - *last_injected_ms <= kInjectionEchoMs;
    if (!ignored && grace_start_) {
      // The grace takes a run of inputs and ends at 5 seconds or at the first pause of a second.
      // With a start at 10'000, inputs at 10'400 and 11'200 are ignored; one at 12'300 comes 1'100
      // ms after the last, so it counts and ends the grace. The first input has no predecessor and
      // is held to the 5 seconds alone.
      const bool in_grace = now_ms - *grace_start_ < kGraceMs &&
                            (!last_ignored_ || now_ms - *last_ignored_ < kGraceGapMs);
      if (in_grace) {
        ignored = true;
        last_ignored_ = now_ms;
      } else {
        grace_start_.reset();
      }
    }
    if (!ignored) {
      seen.used = true;
      last_local_ = now_ms;
    }
  }
  // Ignored input does not move last_local_, so it cannot keep the person present.
  seen.present = last_local_ && now_ms - *last_local_ < kPresentForMs;
  return seen;
}

const std::vector<std::string>& FeatureMachine::holders(FeatureKind k, const GateState& gate) const {
  return k == FeatureKind::recording ? gate.recording_holders : gate.sound_holders;
}

void FeatureMachine::turn_privacy_on(const ParticipantId& participant, std::vector<FeatureAction>& out) {
  privacy_ = Privacy{Privacy::Mode::on, participant, 0, std::nullopt, std::nullopt};
  not_shown_ = false;
  out.push_back(feature_action::CoverOn{});
  out.push_back(feature_action::PrivacyChange{participant, true, privacy_reason::kTechnician});
  out.push_back(feature_action::PrivacyEvent{});
}

// Resets privacy_ before `participant` is used, so a caller must not pass a reference to
// privacy_.participant; privacy_checks passes a copy.
void FeatureMachine::turn_privacy_off(const ParticipantId& participant, std::int32_t reason,
                                      std::vector<FeatureAction>& out) {
  privacy_ = Privacy{};
  out.push_back(feature_action::CoverOff{});
  out.push_back(feature_action::PrivacyChange{participant, false, reason});
  out.push_back(feature_action::PrivacyEvent{});
}

// Drops the participant from the map and the queue together, so no ask outlives its entry. Without
// a reason no change is reported, which suits an ask that was never decided; the changed state is
// still sent. An unknown participant is ignored.
void FeatureMachine::remove(FeatureKind k, const ParticipantId& participant, std::optional<std::int32_t> reason) {
  Kind& s = kind(k);
  auto it = s.participants.find(participant);
  if (it == s.participants.end()) return;
  s.participants.erase(it);
  std::erase_if(s.queue, [&](const Ask& a) { return a.participant == participant; });
  if (reason) s.pending.push_back({k, participant, false, *reason});
  s.changed = true;
}

void FeatureMachine::handle(std::uint64_t now, const FeatureCommand& c, const FeatureRound& in,
                            std::vector<FeatureAction>& out) {
  const auto& gate = in.gate;
  switch (c.tag) {
    case Tag::privacy_requested: {
      if (!cover_supported_ || !contains(gate.privacy_holders, c.participant)) {
        // Where no cover can be offered the person learns, once, that the screen was not hidden.
        if (!cover_supported_ && c.flag && contains(gate.privacy_holders, c.participant) &&
            !std::exchange(cover_unavailable_asked_, true)) {
          out.push_back(feature_action::CoverUnavailable{});
        }
        out.push_back(feature_action::PrivacyEvent{});
        return;
      }
      if (c.flag) {
        // There is one cover and one prompt for the whole session: a second request, from
        // whichever holder, leaves the running one as it is and gets the state back.
        if (privacy_.mode != Privacy::Mode::off) {
          out.push_back(feature_action::PrivacyEvent{});
        } else if (in.someone_present) {
          privacy_ = Privacy{Privacy::Mode::asking, c.participant, now, std::nullopt, std::nullopt};
          not_shown_ = false;
          out.push_back(feature_action::ShowPrivacyPrompt{c.participant});
          out.push_back(feature_action::PrivacyEvent{});
        } else {
          turn_privacy_on(c.participant, out);
        }
      } else if (privacy_.mode == Privacy::Mode::asking) {
        privacy_ = Privacy{};
        out.push_back(feature_action::HidePrivacyPrompt{});
        out.push_back(feature_action::PrivacyEvent{});
      } else if (privacy_.mode == Privacy::Mode::on) {
        turn_privacy_off(c.participant, privacy_reason::kTechnician, out);
      }
      return;
    }
    case Tag::privacy_answered:
      // The answer must name the participant now asking, so a late answer to an earlier
      // technician's prompt cannot decide this one.
      if (privacy_.mode != Privacy::Mode::asking || privacy_.participant != c.participant) return;
      out.push_back(feature_action::HidePrivacyPrompt{});
      if (c.flag) {
        turn_privacy_on(c.participant, out);
        grace_start_ = true;
      } else {
        privacy_ = Privacy{};
        out.push_back(feature_action::PrivacyChange{c.participant, false, privacy_reason::kPersonDeclined});
        out.push_back(feature_action::PrivacyEvent{});
      }
      return;
    case Tag::privacy_prompt_shown:
      if (privacy_.mode == Privacy::Mode::asking && privacy_.participant == c.participant) privacy_.shown_at = now;
      return;
    case Tag::participant_ready:
      out.push_back(feature_action::PrivacyEvent{c.participant});
      out.push_back(feature_action::FeatureEvent{FeatureKind::recording, c.participant});
      out.push_back(feature_action::FeatureEvent{FeatureKind::sound, c.participant});
      return;
    case Tag::feature_requested: {
      Kind& s = kind(c.kind);
      if (!c.flag) {
        auto it = s.participants.find(c.participant);
        if (it != s.participants.end()) {
          // Giving up a granted feature is reported as a change; withdrawing an ask still waiting
          // is not, as nothing had been allowed.
          const bool granted = it->second == Entry::granted;
          remove(c.kind, c.participant, granted ? std::optional{feature_reason::kTechnician} : std::nullopt);
        }
        return;
      }
      auto last = s.last_request.find(c.participant);
      const bool repeated = last != s.last_request.end() && now - last->second < kRepeatRequestMs;
      // The time is noted for refused requests too, so a steady stream stays refused: after one at
      // 5'000, those at 5'900 and 6'800 both count as repeated.
      s.last_request[c.participant] = now;
      if (!contains(holders(c.kind, gate), c.participant) || repeated || s.participants.count(c.participant)) {
        s.changed = true;  // only the state is sent again
        return;
      }
      s.not_shown.erase(c.participant);
      if (in.someone_present) {
        s.participants[c.participant] = Entry::asking;
        s.queue.push_back({c.participant, now, std::nullopt});
      } else {
        s.participants[c.participant] = Entry::granted;
        s.pending.push_back({c.kind, c.participant, true, feature_reason::kTechnician});
      }
      s.changed = true;
      return;
    }
    case Tag::feature_answered: {
      Kind& s = kind(c.kind);
      auto it = s.participants.find(c.participant);
      if (it == s.participants.end() || it->second != Entry::asking) return;
      // The right may have gone while the prompt was open. Allow then grants nothing and the ask
      // goes without a reported reason, whereas a refusal is reported as declined.
      if (c.flag && contains(holders(c.kind, gate), c.participant)) {
        it->second = Entry::granted;
        std::erase_if(s.queue, [&](const Ask& a) { return a.participant == c.participant; });
        s.pending.push_back({c.kind, c.participant, true, feature_reason::kTechnician});
        s.changed = true;
      } else {
        remove(c.kind, c.participant, c.flag ? std::nullopt : std::optional{feature_reason::kDeclined});
      }
      return;
    }
    case Tag::stop_feature: {
      Kind& s = kind(c.kind);
      // remove() erases from the map, so the loop runs over a copy, which also keeps `id` valid
      // during the call.
      const auto participants = s.participants;
      for (const auto& [id, entry] : participants) {
        remove(c.kind, id, entry == Entry::granted ? feature_reason::kStopped : feature_reason::kDeclined);
      }
      s.queue.clear();
      s.changed = true;
      return;
    }
    case Tag::feature_prompt_shown: {
      Kind& s = kind(c.kind);
      // The front ask is the one on show. Its time is set once, so repeated reports do not extend
      // the time for an answer.
      if (!s.queue.empty() && s.queue.front().participant == c.participant && !s.queue.front().shown_at) {
        s.queue.front().shown_at = now;
      }
      return;
    }
  }
}

// Ends the cover or its prompt when the session, the person, the desktop, the technician's right
// or a deadline calls for it. While the cover is on, the first condition that holds gives the
// reason, so the session's end outranks the person's input.
void FeatureMachine::privacy_checks(std::uint64_t now, const FeatureRound& in, std::vector<FeatureAction>& out) {
  const bool holder = contains(in.gate.privacy_holders, privacy_.participant);
  if (privacy_.mode == Privacy::Mode::on) {
    const ParticipantId who = privacy_.participant;
    if (in.ended) {
      turn_privacy_off(who, privacy_reason::kEnded, out);
    } else if (in.person_used) {
      turn_privacy_off(who, privacy_reason::kPersonUsed, out);
    } else if (!in.desktop_default) {
      turn_privacy_off(who, privacy_reason::kScreenChanged, out);
    } else if (holder) {
      privacy_.lost_since.reset();
    } else {
      // A lost right is tolerated for ten seconds so that a short gap does not lift the cover:
      // lost at 50'000 and back at 55'000 clears the mark, while still missing at 60'000 ends it.
      if (!privacy_.lost_since) privacy_.lost_since = now;
      if (now - *privacy_.lost_since >= kLostHolderMs) turn_privacy_off(who, privacy_reason::kNotAllowed, out);
    }
  } else if (privacy_.mode == Privacy::Mode::asking) {
    const ParticipantId who = privacy_.participant;
    const bool lost = in.ended || !holder;
    // Two clocks apply: ten seconds from the request until the prompt is reported shown, then
    // thirty from that report for the answer. A desktop other than the normal one ends the ask at
    // once, as the prompt cannot be seen there.
    const bool not_shown = !in.desktop_default || (!privacy_.shown_at && now - privacy_.requested_at >= kPromptNotShownMs);
    const bool unanswered = privacy_.shown_at && now - *privacy_.shown_at >= kPromptUnansweredMs;
    if (lost || not_shown || unanswered) {
      privacy_ = Privacy{};
      not_shown_ = !lost && not_shown;
      out.push_back(feature_action::HidePrivacyPrompt{});
      // Silence on a prompt that was shown counts as a refusal; one that was not seen is marked
      // not_shown_ instead and no refusal is reported.
      if (!lost && !not_shown && unanswered) {
        out.push_back(feature_action::PrivacyChange{who, false, privacy_reason::kPersonDeclined});
      }
      out.push_back(feature_action::PrivacyEvent{});
    }
  }
}

// Judges the ask at the front of the queue by its deadlines, then every participant by session and
// right, and last hands out the changes gathered since the previous round. Unlike the cover, a
// lost right ends a feature at once.
void FeatureMachine::feature_checks(std::uint64_t now, FeatureKind k, const FeatureRound& in,
                                    std::vector<FeatureAction>& out) {
  Kind& s = kind(k);
  if (!s.queue.empty()) {
    // A copy, because remove() erases the queue's element and the participant is needed after it.
    const Ask ask = s.queue.front();
    if (!in.desktop_default || (!ask.shown_at && now - ask.requested_at > kPromptNotShownMs - 1)) {
      remove(k, ask.participant, std::nullopt);
      // Set after remove(), which has already marked the state as changed, so the event of this
      // round carries it.
      s.not_shown[ask.participant] = true;
    } else if (ask.shown_at && now - *ask.shown_at > kPromptUnansweredMs - 1) {
      remove(k, ask.participant, feature_reason::kDeclined);
    }
  }
  const auto participants = s.participants;
  for (const auto& [id, entry] : participants) {
    if (in.ended) {
      remove(k, id, feature_reason::kEnded);
    } else if (!contains(holders(k, in.gate), id)) {
      remove(k, id, feature_reason::kNotAllowed);
    }
  }
  for (auto& change : s.pending) out.push_back(change);
  s.pending.clear();
  // The view is refreshed every round, while the event goes out only after a change.
  out.push_back(feature_action::ShowFeature{k});
  if (std::exchange(s.changed, false)) out.push_back(feature_action::FeatureEvent{k, std::nullopt});
}

// The command comes before the checks, so a prompt reported shown in the very round its ten
// seconds run out still gets its time for an answer.
std::vector<FeatureAction> FeatureMachine::round(std::uint64_t now_ms, const std::optional<FeatureCommand>& command,
                                                 const FeatureRound& in) {
  std::vector<FeatureAction> out;
  const bool was_asking = privacy_asking();
  if (command) handle(now_ms, *command, in, out);
  FeatureRound checks = in;
  // When the person allowed the privacy screen in this round, the input counted with the answer
  // is the click on Allow (its press or release), not a use of the computer that lifts the cover.
  // The grace period that starts now takes the input after it.
  if (was_asking && privacy_on()) checks.person_used = false;
  privacy_checks(now_ms, checks, out);
  // Whether the cover is available to a participant depends on this list, so a change of it alone
  // calls for a new event; the first round sends one as well.
  if (!known_holders_ || *known_holders_ != in.gate.privacy_holders) {
    known_holders_ = in.gate.privacy_holders;
    out.push_back(feature_action::PrivacyEvent{});
  }
  feature_checks(now_ms, FeatureKind::recording, in, out);
  feature_checks(now_ms, FeatureKind::sound, in, out);
  return out;
}

// With `ended` set, a cover goes off and granted features close, both with the reason kEnded; an
// open privacy prompt is hidden without a reported change.
std::vector<FeatureAction> FeatureMachine::end(std::uint64_t now_ms, const GateState& gate) {
  FeatureRound in;
  in.gate = gate;
  in.ended = true;
  std::vector<FeatureAction> out;
  privacy_checks(now_ms, in, out);
  feature_checks(now_ms, FeatureKind::recording, in, out);
  feature_checks(now_ms, FeatureKind::sound, in, out);
  return out;
}

// The same state told to one recipient: `available` and `not_supported` depend on that
// participant's right, the rest is alike for everyone.
in::Privacy FeatureMachine::privacy_event(const ParticipantId& to, const GateState& gate) const {
  in::Privacy event;
  event.available = cover_supported_ && contains(gate.privacy_holders, to);
  event.on = privacy_.mode == Privacy::Mode::on;
  event.by_participant_id = privacy_.participant;
  event.asking = privacy_.mode == Privacy::Mode::asking;
  event.not_shown = not_shown_;
  event.not_supported = !cover_supported_ && contains(gate.privacy_holders, to);
  return event;
}

in::ControlEvent FeatureMachine::feature_event(FeatureKind k, const ParticipantId& to, const GateState& gate) const {
  const Kind& s = kind(k);
  const bool available = contains(holders(k, gate), to);
  auto it = s.participants.find(to);
  const bool asking = it != s.participants.end() && it->second == Entry::asking;
  // The right is tested again here, so an entry that the next round will remove is no longer told
  // as allowed.
  const bool allowed = available && it != s.participants.end() && it->second == Entry::granted;
  const bool not_shown = !asking && s.not_shown.count(to) != 0;
  in::ControlEvent event;
  if (k == FeatureKind::recording) {
    event.event = in::Recording{available, allowed, asking, granted(k), not_shown};
  } else {
    event.event = in::Sound{available, allowed, asking, granted(k), not_shown};
  }
  return event;
}

std::vector<ParticipantId> FeatureMachine::granted(FeatureKind k) const {
  std::vector<ParticipantId> ids;
  for (const auto& [id, entry] : kind(k).participants) {
    if (entry == Entry::granted) ids.push_back(id);
  }
  return ids;
}

PrivacyView FeatureMachine::privacy_view(const GateState& gate) const {
  PrivacyView view;
  view.cover = privacy_.mode == Privacy::Mode::on;
  view.cover_unavailable_asked = cover_unavailable_asked_;
  if (privacy_.mode == Privacy::Mode::asking) {
    view.asking = display_name(gate, privacy_.participant);
    view.asking_participant = privacy_.participant;
  }
  for (const auto& t : gate.technicians) view.technicians.push_back(t.display_name);
  view.organization_name = gate.organization_name;
  return view;
}

FeatureView FeatureMachine::feature_view(FeatureKind k, const GateState& gate) const {
  FeatureView view;
  view.kind = k;
  for (const auto& id : granted(k)) view.active.push_back(display_name(gate, id));
  const Kind& s = kind(k);
  // One ask is shown at a time; those behind it wait until the front one is answered or dropped.
  if (!s.queue.empty()) {
    view.asking = display_name(gate, s.queue.front().participant);
    view.asking_participant = s.queue.front().participant;
  }
  return view;
}

}  // namespace vq::helper
