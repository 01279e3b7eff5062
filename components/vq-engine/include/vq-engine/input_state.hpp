// The input thread's memory of who holds which key and button, so that the computer sees one
// press when the first technician presses a key and one release when the last one lets go, and
// everything a technician holds is released when it loses control, goes quiet or leaves; the
// translation of one input event into injection steps; and the displays pointer positions go to.
// Everything here runs on the input thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "vq-engine/displays.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-input/input_injector.hpp"
#include "vq-proto/velmarquin/input/v1/input.hpp"

namespace vq::engine {

// Held keys and buttons of a participant silent this long are released.
inline constexpr std::uint64_t kStaleInputMs = 10'000;
// The lease holder loses the lease after this long without input, once it holds nothing.
inline constexpr std::uint64_t kLeaseQuietMs = 750;
// At most kRateLimit input events of a participant pass in one window of kRateWindowMs.
inline constexpr std::uint64_t kRateWindowMs = 1000;
inline constexpr std::uint32_t kRateLimit = 500;

// HID keyboard usages the engine accepts, and the modifiers among them (Left Control .. Right GUI).
inline constexpr std::uint32_t kFirstKeyUsage = 4;
inline constexpr std::uint32_t kLastKeyUsage = 231;
inline constexpr std::uint32_t kFirstModifier = 224;

using InjectSteps = std::vector<input::InjectStep>;

struct ParticipantInput {
  std::optional<std::uint64_t> last_seq;       // last accepted event other than a move
  std::optional<std::uint64_t> last_move_seq;  // last accepted move
  std::set<std::uint32_t> keys;
  std::set<std::uint32_t> buttons;
  std::uint64_t last_activity = 0;  // input-thread milliseconds of its last event past the lease step
  std::uint64_t window_start = 0;
  std::uint32_t window_count = 0;   // 0: no rate window open
};

struct InputState {
  std::optional<ParticipantId> restricted_to;
  std::optional<ParticipantId> lease_holder;
  std::map<ParticipantId, ParticipantInput> participants;
  std::map<std::uint32_t, std::set<ParticipantId>> key_holders;
  std::map<std::uint32_t, std::set<ParticipantId>> button_holders;
  std::set<DisplayId> window_displays;
  DisplayId current_display = 0;  // 0: unknown
  bool free_for_all = false;
  bool ended = false;
  bool lease_changed = false;
};

// The display ids shown as extra window tracks, as the window tracks publish them.
struct SharedWindowTracks {
  std::mutex mutex;
  std::vector<DisplayId> displays;
};

// Counters of the input thread.
struct InputCounters {
  std::atomic<std::uint64_t> applied{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> injection_failures{0};
};

// Where pointer positions go: one entry per display shown as a window track (no target: the
// primary display), and the target of the main picture's display.
struct InputDisplays {
  struct Entry {
    DisplayId id = 0;
    std::optional<input::DisplayRect> target;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> displays;
  std::optional<input::DisplayRect> default_target;
  std::uint64_t generation = 0;  // of the shared display state last copied
};

// The steps of one input event of `participant`; none when the event is refused (an unknown
// button or key, an event that is not an input event, or none at all). An empty list (a second
// press of a key already held) is applied.
std::optional<InjectSteps> translate_input_event(InputState& state, const ParticipantId& participant,
                                                 const velmarquin::input::v1::InputEvent& event);
// Releases every key, then every button the participant holds; its entry stays.
InjectSteps release_held_inputs(InputState& state, const ParticipantId& participant);
// Releases what the participant holds and forgets it.
InjectSteps forget_participant_inputs(InputState& state, const ParticipantId& participant);
// The session is over: releases and forgets everybody.
InjectSteps release_all_inputs(InputState& state);
// Releases what quiet participants hold, then applies the lease rule.
InjectSteps release_stale_inputs(InputState& state, std::uint64_t now);
// True when the event points at a display that is neither the main picture's nor a window track.
bool check_display_change(const InputState& state, const velmarquin::input::v1::InputEvent& event);
// The release step of a button for the bookkeeping alone (an event refused for its display).
InjectSteps release_button_only(InputState& state, const ParticipantId& participant, std::uint32_t button);
// Copies the shared displays and window tracks when their generation changed and gives the
// injector the main display's target. True when it did.
bool refresh_input_displays(InputState& state, InputDisplays& displays, SharedDisplays& shared,
                            SharedWindowTracks& windows, input::InputInjector& injector);
// Injects the steps in order; a move to a window track's display uses that display's target for
// that move alone. Failures are counted and the rest still injected.
void inject_steps(const InputDisplays& displays, input::InputInjector& injector, const InjectSteps& steps,
                  InputCounters& counters);

}  // namespace vq::engine
