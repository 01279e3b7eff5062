/*
 * Turns the input events of several participants into steps for one shared keyboard and pointer,
 * and injects them. InputState records who holds each key and button, both per participant and per
 * code, and press and release keep the two views in step. A code goes down with its first holder
 * and up with its last. Steps are only computed by the translate and release functions;
 * inject_steps carries them out, using the display targets that refresh_input_displays prepared.
 */
#include "vq-engine/input_state.hpp"

#include <algorithm>

namespace vq::engine {

namespace in = velmarquin::input::v1;

namespace {

using Holders = std::map<std::uint32_t, std::set<ParticipantId>>;

// A press of `code` by `p`: a step only when nobody held it yet.
std::optional<input::InjectStep> press(Holders& holders, std::set<std::uint32_t>& held, const ParticipantId& p,
                                       std::uint32_t code, bool key) {
  // A repeated press by the same participant yields no step. If A and B both press code 4, only
  // A's press yields one, and B is just added to the holders.
  if (!held.insert(code).second) return std::nullopt;
  auto& who = holders[code];
  const bool first = who.empty();
  who.insert(p);
  if (!first) return std::nullopt;
  if (key) return input::step::Key{code, true};
  return input::step::PointerButton{code, true};
}

// A release of `code` by `p`: a step only when it was the last to hold it.
std::optional<input::InjectStep> release(Holders& holders, std::set<std::uint32_t>& held, const ParticipantId& p,
                                         std::uint32_t code, bool key) {
  // A release without a press of one's own is ignored, so nobody can let go of what another holds.
  // With A and B on code 4, the first release only removes a holder and the second yields the
  // step.
  if (!held.erase(code)) return std::nullopt;
  auto it = holders.find(code);
  if (it == holders.end()) return std::nullopt;
  it->second.erase(p);
  if (!it->second.empty()) return std::nullopt;
  // Empty entries are erased because others_modifiers takes a code's presence in the map to mean
  // that it is held.
  holders.erase(it);
  if (key) return input::step::Key{code, false};
  return input::step::PointerButton{code, false};
}

void append(InjectSteps& steps, std::optional<input::InjectStep> step) {
  if (step) steps.push_back(std::move(*step));
}

// Steps are built in place (a temporary step trips GCC 12's maybe-uninitialized check).
template <class S>
void add(InjectSteps& steps, S step) {
  steps.emplace_back(std::in_place_type<S>, std::move(step));
}

// Limits rather than truncates: 70000 becomes 65535, where a plain cast would wrap to 4464.
std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

// Display 0 in a step means the default target. The current display and any display without a
// shared window both become 0, so only a shared window's display keeps its id.
input::step::PointerMove move_step(const InputState& state, const std::optional<in::Position>& position) {
  const in::Position at = position.value_or(in::Position{});
  const DisplayId display =
      at.display != state.current_display && state.window_displays.count(at.display) ? at.display : 0;
  return input::step::PointerMove{clamp16(at.x), clamp16(at.y), display};
}

// The modifiers others hold and the participant does not (free for all only), ascending.
std::vector<std::uint32_t> others_modifiers(const InputState& state, const ParticipantId& p) {
  std::vector<std::uint32_t> out;
  if (!state.free_for_all) return out;
  const auto entry = state.participants.find(p);
  for (std::uint32_t m = kFirstModifier; m <= kLastKeyUsage; ++m) {
    if (!state.key_holders.count(m)) continue;
    if (entry != state.participants.end() && entry->second.keys.count(m)) continue;
    out.push_back(m);
  }
  return out;
}

std::optional<DisplayId> event_display(const in::InputEvent& event) {
  const std::optional<in::Position>* position = nullptr;
  if (const auto* m = event.pointer_move()) position = &m->position;
  if (const auto* b = event.pointer_button()) position = &b->position;
  if (const auto* w = event.wheel()) position = &w->position;
  if (!position || !*position) return std::nullopt;
  return (*position)->display;
}

}  // namespace

// No value means the event was refused: a button outside 1 to 5, a key outside the usage range or
// an unknown kind. An empty list means it was accepted but changes nothing, such as a second
// holder's press. The participant gets an entry either way.
std::optional<InjectSteps> translate_input_event(InputState& state, const ParticipantId& p, const in::InputEvent& event) {
  auto& me = state.participants[p];
  InjectSteps steps;
  if (const auto* m = event.pointer_move()) {
    add(steps, move_step(state, m->position));
    return steps;
  }
  if (const auto* b = event.pointer_button()) {
    const std::int32_t button = b->button.value;
    if (button < 1 || button > 5) return std::nullopt;
    // The move comes before the button so that the press or release lands at the event's position.
    add(steps, move_step(state, b->position));
    const auto code = static_cast<std::uint32_t>(button);
    append(steps, b->down ? press(state.button_holders, me.buttons, p, code, false)
                          : release(state.button_holders, me.buttons, p, code, false));
    return steps;
  }
  if (const auto* w = event.wheel()) {
    add(steps, move_step(state, w->position));
    add(steps, input::step::Wheel{w->dx, w->dy});
    return steps;
  }
  if (const auto* k = event.key()) {
    if (k->usage < kFirstKeyUsage || k->usage > kLastKeyUsage) return std::nullopt;
    if (k->down && k->usage < kFirstModifier) {
      // Modifiers held only by others are lifted around the key and pressed again after it, so
      // that one participant's Shift does not alter another's typing. The holder sets stay
      // untouched, because those participants still hold the keys.
      const auto others = others_modifiers(state, p);
      for (const auto m : others) add(steps, input::step::Key{m, false});
      append(steps, press(state.key_holders, me.keys, p, k->usage, true));
      for (const auto m : others) add(steps, input::step::Key{m, true});
      return steps;
    }
    append(steps, k->down ? press(state.key_holders, me.keys, p, k->usage, true)
                          : release(state.key_holders, me.keys, p, k->usage, true));
    return steps;
  }
  if (const auto* t = event.text()) {
    const auto others = others_modifiers(state, p);
    for (const auto m : others) add(steps, input::step::Key{m, false});
    add(steps, input::step::Text{t->text});
    for (const auto m : others) add(steps, input::step::Key{m, true});
    return steps;
  }
  if (event.release_all()) return release_held_inputs(state, p);
  return std::nullopt;
}

InjectSteps release_held_inputs(InputState& state, const ParticipantId& p) {
  InjectSteps steps;
  const auto it = state.participants.find(p);
  if (it == state.participants.end()) return steps;
  auto& me = it->second;
  // Iterates over a copy, since release erases from the very set being walked. Codes that others
  // hold too are dropped for this participant but yield no step.
  for (const auto key : std::set<std::uint32_t>(me.keys)) append(steps, release(state.key_holders, me.keys, p, key, true));
  for (const auto button : std::set<std::uint32_t>(me.buttons))
    append(steps, release(state.button_holders, me.buttons, p, button, false));
  return steps;
}

InjectSteps forget_participant_inputs(InputState& state, const ParticipantId& p) {
  // The release must come first: it needs the participant's entry to know what is held.
  auto steps = release_held_inputs(state, p);
  state.participants.erase(p);
  return steps;
}

InjectSteps release_all_inputs(InputState& state) {
  state.ended = true;
  InjectSteps steps;
  // Each pass erases one participant, so the loop ends, and a code held by several goes up with
  // the last of them.
  while (!state.participants.empty()) {
    auto more = forget_participant_inputs(state, state.participants.begin()->first);
    steps.insert(steps.end(), more.begin(), more.end());
  }
  return steps;
}

InjectSteps release_stale_inputs(InputState& state, std::uint64_t now) {
  // Activity stamped later than now counts as no quiet time; a plain unsigned subtraction would
  // wrap to a huge one.
  const auto quiet_for = [now](const ParticipantInput& in) { return now > in.last_activity ? now - in.last_activity : 0; };
  InjectSteps steps;
  for (auto& [id, in] : state.participants) {
    if ((in.keys.empty() && in.buttons.empty()) || quiet_for(in) < kStaleInputMs) continue;
    // Only the held sets change here and no participant is erased, so the loop over the map stays
    // valid.
    auto more = release_held_inputs(state, id);
    steps.insert(steps.end(), more.begin(), more.end());
  }
  if (state.lease_holder) {
    const auto it = state.participants.find(*state.lease_holder);
    const bool gone = it == state.participants.end();
    // The lease ends when its holder is gone, or has been quiet long enough and holds nothing.
    // Inputs released by the loop above already count as not held.
    if (gone || (quiet_for(it->second) >= kLeaseQuietMs && it->second.keys.empty() && it->second.buttons.empty())) {
      state.lease_holder.reset();
      state.lease_changed = true;
    }
  }
  return steps;
}

// True when a pointer event names a display that is neither the current one nor one with a shared
// window. Events without a position, display 0 and an unknown current display give false.
bool check_display_change(const InputState& state, const in::InputEvent& event) {
  const auto d = event_display(event);
  return d && *d != 0 && state.current_display != 0 && *d != state.current_display && !state.window_displays.count(*d);
}

InjectSteps release_button_only(InputState& state, const ParticipantId& p, std::uint32_t button) {
  InjectSteps steps;
  const auto it = state.participants.find(p);
  // Looks the participant up without creating an entry, so an unknown one gives no steps.
  if (it != state.participants.end()) append(steps, release(state.button_holders, it->second.buttons, p, button, false));
  return steps;
}

bool refresh_input_displays(InputState& state, InputDisplays& displays, SharedDisplays& shared,
                            SharedWindowTracks& windows, input::InputInjector& injector) {
  std::vector<media::DisplayInfo> table;
  std::optional<DisplayId> current;
  {
    // The shared data is copied under the lock and used after it, so the injector is not called
    // with a lock held. The two locks are taken one after the other, never nested.
    std::lock_guard lock(shared.mutex);
    if (shared.version == displays.generation) return false;
    displays.generation = shared.version;
    table = shared.table;
    current = shared.current;
  }
  std::vector<DisplayId> tracks;
  {
    std::lock_guard lock(windows.mutex);
    tracks = windows.displays;
  }
  const auto rect = [](const media::DisplayInfo& d) {
    return input::DisplayRect{d.left, d.top, d.width, d.height};
  };
  displays.displays.clear();
  state.window_displays.clear();
  for (const auto& d : table) {
    if (std::find(tracks.begin(), tracks.end(), d.id) == tracks.end()) continue;
    // The primary display is stored without a rectangle; the others carry their own as the target.
    displays.displays.push_back({d.id, d.primary ? std::nullopt : std::optional(rect(d))});
    state.window_displays.insert(d.id);
  }
  const auto main = std::find_if(table.begin(), table.end(), [&](const auto& d) { return current && d.id == *current; });
  // A current display that is not in the table becomes 0, which check_display_change takes as
  // unknown.
  state.current_display = main != table.end() ? main->id : 0;
  displays.default_target = main != table.end() && !main->primary ? std::optional(rect(*main)) : std::nullopt;
  injector.set_input_target(displays.default_target);
  return true;
}

void inject_steps(const InputDisplays& displays, input::InputInjector& injector, const InjectSteps& steps,
                  InputCounters& counters) {
  for (const auto& step : steps) {
    const auto* move = std::get_if<input::step::PointerMove>(&step);
    // Only a move that names a listed display needs another target; all other steps use the
    // default one.
    const auto entry = move && move->display != 0
                           ? std::find_if(displays.displays.begin(), displays.displays.end(),
                                          [&](const auto& e) { return e.id == move->display; })
                           : displays.displays.end();
    bool ok = false;
    if (entry != displays.displays.end()) {
      injector.set_input_target(entry->target);
      ok = injector.inject_input(step).ok();
      // Restored right after the move, even a failed one, because the following steps rely on the
      // default target.
      injector.set_input_target(displays.default_target);
    } else {
      ok = injector.inject_input(step).ok();
    }
    // A failed step is counted and the rest still run, so a later release is not lost with it.
    if (!ok) counters.injection_failures.fetch_add(1);
  }
}

}  // namespace vq::engine
