// The View: everything the support window and the indicator show, built from the customer
// state at one moment. Every rule about who is shown and what may be answered when is applied
// here; the pages only render it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vq-customer/customer_state.hpp"

namespace vq::customer {

struct Person {
  std::string id;
  std::string name;
  bool online = false;
  Access allowed;
  Access effective;  // consent and an unexpired signed grant together
  std::optional<std::string> check_code;
  bool no_check_code = false;
  bool check_renewed = false;
  bool operator==(const Person&) const = default;
};

struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenArea&) const = default;
};

struct ShownDisplay {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> of;  // given only when the displays are numbered 1 to N
  ScreenArea area;
  bool operator==(const ShownDisplay&) const = default;
};

struct ChatLine {
  std::string key;
  std::string from;
  bool mine = false;
  std::string text;
  std::optional<std::int64_t> sent_at_ms;
  bool pending = false;
  bool operator==(const ChatLine&) const = default;
};

// How the lines of a published View differ from those of the View published before it, whose
// revision is `base`: of the earlier lines the first `drop` are gone, the next `keep` stay and
// the rest are gone; the new View's lines from `keep` on follow them.
struct ChatEdit {
  std::uint64_t base = 0;
  std::size_t drop = 0;
  std::size_t keep = 0;
  bool operator==(const ChatEdit&) const = default;
};

struct ChatView {
  bool available = false;
  std::vector<ChatLine> lines;
  std::optional<ChatNotice> notice;
  std::uint64_t dropped = 0;  // incoming lines dropped for coming too fast
  // Names the lines as published: it changes whenever they change. None for lines that were
  // not published (yet).
  std::optional<std::uint64_t> revision;
  // Set on a View as it goes out after an earlier one: it then carries only the changed lines.
  std::optional<ChatEdit> edit;
  // The edit tells how a View is sent, not what it shows.
  bool operator==(const ChatView& o) const {
    return available == o.available && lines == o.lines && notice == o.notice && dropped == o.dropped &&
           revision == o.revision;
  }
};

struct MonitorsView {
  std::uint32_t count = 0;
  std::optional<ShownDisplay> shown;
  bool previews = false;
  std::vector<ShownDisplay> windows;
  bool operator==(const MonitorsView&) const = default;
};

struct NamedId {
  std::string id;
  std::string name;
  bool operator==(const NamedId&) const = default;
};

// A recording or sound question and who has the feature.
struct AskedView {
  std::optional<NamedId> asking;
  std::vector<std::string> granted;
  bool asking_with = false;
  std::vector<std::string> with;
  bool operator==(const AskedView&) const = default;
};

struct GuestView {
  std::optional<std::string> code;
  std::optional<std::array<std::uint32_t, 3>> choices;
  bool matched = false;
  std::optional<std::uint64_t> control_ask;   // ms left before an Allow counts
  std::optional<std::uint64_t> seconds_left;
  bool operator==(const GuestView&) const = default;
};

struct ControlAskView {
  std::string id;
  std::string name;
  std::uint64_t wait_ms = 0;
  bool operator==(const ControlAskView&) const = default;
};

struct SeeFirstView {
  std::optional<ControlAskView> asking;
  bool operator==(const SeeFirstView&) const = default;
};

struct View {
  Phase phase = Phase::start;
  std::optional<Notice> notice;
  std::optional<OrganizationInfo> organization;
  std::optional<std::string> requested_by;
  std::vector<Person> requests;
  std::vector<Person> participants;
  bool indicator = false;
  std::optional<std::string> controlling;
  std::optional<std::string> restricted_to;
  bool clipboard_shared = false;
  bool clipboard_allowed = false;
  engine::FileViewState files;
  std::optional<std::string> receive_folder;  // where received files are saved, once known
  std::optional<EndedBy> ended_by;
  std::optional<std::string> hotkey;
  ChatView chat;
  MonitorsView monitors;
  AskedView recording;
  AskedView sound;
  std::optional<GuestView> guest;
  std::optional<SeeFirstView> see_first;
  // Why the screen is not shared with anyone; the indicator is then not shown.
  std::optional<engine::ShareFailure> share_failure;
  // Why the screen is not shared for now (its capture stopped during the session).
  std::optional<engine::ShareFailure> capture_stopped;
  bool operator==(const View&) const = default;
};

// Request cards on screen at once: a server that lists thousands of technicians asking gets
// the first few drawn, and the next once one is answered.
inline constexpr std::size_t kRequestsShown = 3;

// The View of the state at `now_ms` (session clock) and `wall_ms` (ms since 1970); the caller
// holds the customer mutex.
View snapshot_view(const CustomerState& s, std::uint64_t now_ms, std::uint64_t wall_ms);

// Compact JSON, keys in the View's order. A View with a chat edit carries only the lines after
// the kept ones.
std::string serialize_view(const View& view);

// The edit that turns the lines `before` (revision `base`) into `after`.
ChatEdit chat_edit(const std::vector<ChatLine>& before, const std::vector<ChatLine>& after, std::uint64_t base);

// The ten-digit share code in groups of three, three and the rest.
std::string group_share_code(const std::string& code);

// Milliseconds before an Allow of this question counts (5000 until the window comes in front).
std::uint64_t control_ask_wait_ms(const ControlAsk& ask, std::uint64_t now_ms);

}  // namespace vq::customer
