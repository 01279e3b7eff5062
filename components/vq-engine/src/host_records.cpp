/*
 * Keeps the host's records of who holds control, which displays are shared and which check codes
 * are shown. Each setter takes the newest report and derives the fields that depend on it, so
 * those fields should change only through the setters.
 */
#include "vq-engine/host_records.hpp"

#include <algorithm>
#include <limits>

namespace vq::engine {

// A release keeps last_holder and notes only the first release time. If A releases and takes
// control again, no change is queued; if B takes it instead, A's loss is queued before B's gain.
void LeaseRecord::set_lease_holder(const std::optional<ParticipantId>& new_holder, std::uint64_t now) {
  if (new_holder) {
    if (last_holder != new_holder) {
      if (last_holder) control_changes.push_back({*last_holder, false});
      last_holder = new_holder;
      control_changes.push_back({*new_holder, true});
    }
    released_at.reset();
  } else if (last_holder && !released_at) {
    released_at = now;
  }
  holder = new_holder;
}

// True when the sorted ids are exactly 1 to n: 2, 1, 3 passes, while 1, 3 or a repeated id does
// not. No displays at all also pass.
bool MonitorsPart::numbered() const {
  std::vector<DisplayId> ids;
  for (const auto& d : displays) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] != i + 1) return false;
  return true;
}

MonitorEntry MonitorsPart::entry(const media::DisplayInfo& d) const {
  return MonitorEntry{numbered(), count, d.id, d.left, d.top, d.width, d.height};
}

void MonitorsPart::report_displays(const DisplayState& state) {
  // An empty report is ignored and the last known displays stay.
  if (state.displays.empty()) return;
  displays = state.displays;
  switched_by = state.switched_by;
  count = static_cast<std::uint32_t>(std::min<std::size_t>(displays.size(), std::numeric_limits<std::uint32_t>::max()));
  current.reset();
  // With a single display there is no current entry, as there is nothing to choose between.
  if (state.current && displays.size() >= 2) {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == *state.current; });
    if (it != displays.end()) current = entry(*it);
  }
  // Rebuilds the window entries from the new displays, since their geometry, numbering and count
  // may have changed.
  set_shared_windows(shared_windows);
}

void MonitorsPart::set_shared_windows(const std::vector<DisplayId>& ids) {
  shared_windows = ids;
  count = static_cast<std::uint32_t>(std::min<std::size_t>(displays.size(), std::numeric_limits<std::uint32_t>::max()));
  windows.clear();
  for (const auto& d : displays)
    if (std::find(ids.begin(), ids.end(), d.id) != ids.end()) windows.push_back(entry(d));
}

void CheckCodes::set_check_code(const ParticipantId& participant, const CheckCodeChange& change) {
  if (change.kind == CheckCodeChange::Kind::remove) {
    codes.erase(participant);
    return;
  }
  CheckCodeEntry e;
  // Six characters are shown in two groups, "123456" as "123 456"; with any other length the
  // formatted text is left unset.
  if (change.kind == CheckCodeChange::Kind::code && change.code.size() == 6)
    e.formatted = change.code.substr(0, 3) + " " + change.code.substr(3);
  // ever_reported outlives a removal, so a code set again after one still counts as renewed.
  e.renewed = !ever_reported.insert(participant).second;
  e.committed = change.committed;
  codes[participant] = std::move(e);
}

}  // namespace vq::engine
