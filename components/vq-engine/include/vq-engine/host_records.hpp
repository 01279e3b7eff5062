// What a host keeps for the person's view from three kinds of report: the input lease's moves
// (with the control changes to send to the server), the displays, and the check codes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vq-engine/session_host.hpp"

namespace vq::engine {

struct ControlChange {
  ParticipantId participant;
  bool acquired = false;
  bool operator==(const ControlChange&) const = default;
};

// The input lease as the host shows it ("controlling") and reports it.
struct LeaseRecord {
  std::optional<ParticipantId> holder;       // the current lease holder
  std::optional<ParticipantId> last_holder;  // who held it last, released or not
  std::optional<std::uint64_t> released_at;  // session clock; set while the last holder let go
  std::vector<ControlChange> control_changes;  // outgoing, drained by the customer side

  void set_lease_holder(const std::optional<ParticipantId>& holder, std::uint64_t now);
};

// One display as the person's view shows it.
struct MonitorEntry {
  bool numbered = false;  // the ids are exactly 1..n
  std::uint32_t count = 0;
  DisplayId id = 0;
  std::int32_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const MonitorEntry&) const = default;
};

struct MonitorsPart {
  std::vector<media::DisplayInfo> displays;
  ParticipantId switched_by;
  std::vector<DisplayId> shared_windows;
  std::optional<MonitorEntry> current;  // none with fewer than two displays
  std::vector<MonitorEntry> windows;    // the displays shared as window tracks, in list order
  std::uint32_t count = 0;
  bool previews = false;

  // Ignores an empty list.
  void report_displays(const DisplayState& state);
  void set_previews_running(bool running) { previews = running; }
  void set_shared_windows(const std::vector<DisplayId>& ids);

 private:
  MonitorEntry entry(const media::DisplayInfo& d) const;
  bool numbered() const;
};

// The check code of each connection, as the person compares it.
struct CheckCodeEntry {
  std::optional<std::string> formatted;  // "123 456"
  bool renewed = false;                  // a code was reported for this participant before
  bool committed = false;                // false: the connection was not checked in advance
  bool operator==(const CheckCodeEntry&) const = default;
};

struct CheckCodes {
  std::map<ParticipantId, CheckCodeEntry> codes;
  std::set<ParticipantId> ever_reported;

  void set_check_code(const ParticipantId& participant, const CheckCodeChange& change);
};

}  // namespace vq::engine
