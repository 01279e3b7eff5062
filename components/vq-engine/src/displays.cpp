/*
 * Tells viewers about the displays and pauses, and moves the capture to another display.
 * publish_displays copies the main side's table into SharedDisplays, sends the event and then
 * informs the host. switch_main_display works on the capture alone and leaves both tables
 * untouched. The shared table and the pause reason are each guarded by their own mutex, which is
 * held while the matching event is sent.
 */
#include "vq-engine/displays.hpp"

#include <algorithm>
#include <cstdio>

#include "vq-proto/data_channel.hpp"

namespace vq::engine {

namespace in = velmarquin::input::v1;
using transport::command::BroadcastControl;

namespace {

void broadcast(const transport::Sender<transport::DriverInput>& out, transport::Bytes bytes) {
  out.send(transport::TransportCommand{BroadcastControl{std::move(bytes)}});  // a gone transport is ignored
}

bool listed(const std::vector<media::DisplayInfo>& table, DisplayId id) {
  return std::any_of(table.begin(), table.end(), [&](const media::DisplayInfo& d) { return d.id == id; });
}

}  // namespace

void keep_listed_displays(std::vector<media::DisplayInfo>& table) {
  std::erase_if(table, [](const media::DisplayInfo& d) { return d.id > kMaxDisplayId; });
}

bool displays_equal(const std::vector<media::DisplayInfo>& a, const std::vector<media::DisplayInfo>& b, std::size_t n) {
  // A list with fewer than n entries counts as different, which also keeps the comparison below
  // within both lists.
  if (a.size() < n || b.size() < n) return false;
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

std::optional<transport::Bytes> displays_event(const std::vector<media::DisplayInfo>& table,
                                               std::optional<DisplayId> current, const ParticipantId& switched_by) {
  // A current display that is not in the table would leave viewers with an id they cannot look up,
  // so no event is made.
  if (!current || !listed(table, *current)) return std::nullopt;
  // The current and primary displays first, then the others, each in table order.
  std::vector<const media::DisplayInfo*> chosen;
  for (const auto& d : table)
    if (chosen.size() < kMaxDisplaysInEvent && (d.id == *current || d.primary)) chosen.push_back(&d);
  for (const auto& d : table)
    if (chosen.size() < kMaxDisplaysInEvent && d.id != *current && !d.primary) chosen.push_back(&d);

  // Drops the last chosen display and encodes again until the event fits. From five displays it
  // tries 5, 4, 3 and then 2; below three it is returned whatever its size, so the loop always
  // ends.
  for (std::size_t k = chosen.size();; --k) {
    // Sorting works on a copy: chosen must keep its order of importance, or the next round could
    // drop the current display.
    std::vector<const media::DisplayInfo*> sorted(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(k));
    std::sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->id < y->id; });
    in::Displays displays;
    for (const auto* d : sorted) displays.displays.push_back(in::Display{d->id, d->left, d->top, d->width, d->height, d->primary});
    displays.current = *current;
    displays.switched_by_participant_id = switched_by;
    in::ControlEvent event;
    event.event = std::move(displays);
    auto bytes = in::encode_control_event(event);
    if (bytes.size() <= kMaxDisplaysEventBytes || k < 3) return bytes;
  }
}

void publish_displays(MainDisplays& main, SharedDisplays& shared, SessionHost& host,
                      const transport::Sender<transport::DriverInput>& out) {
  main.dirty = false;
  bool switched = false;
  {
    std::lock_guard lock(shared.mutex);
    // Must be worked out before shared.current is overwritten. Going from display 1 to 2 is a
    // switch, but going from none to 1 is not.
    switched = shared.current && main.current && *shared.current != *main.current;
    shared.table = main.table;
    shared.switched_by = main.switched_by;
    shared.current = main.current;
    ++shared.version;
    // Sent while the lock is still held, so events leave in the same order as the versions they
    // describe.
    if (auto event = displays_event(shared.table, shared.current, shared.switched_by)) broadcast(out, std::move(*event));
  }
  // The host is called after the lock is released, so its own locking does not nest inside
  // shared.mutex.
  if (switched) host.report_display_switch(main.switched_by, *main.current);
  host.report_displays(DisplayState{main.table, main.current, main.switched_by});
}

void publish_paused(PauseCell& cell, std::uint8_t reason, const transport::Sender<transport::DriverInput>& out) {
  std::lock_guard lock(cell.mutex);
  // The same reason twice sends nothing. The lock covers both the comparison and the send, so the
  // last event sent matches the stored reason.
  if (cell.reason == reason) return;
  cell.reason = reason;
  in::ControlEvent event;
  event.event = in::Paused{proto::OpenEnum<in::PauseReason>(static_cast<std::int32_t>(reason))};
  broadcast(out, in::encode_control_event(event));
}

void switch_main_display(const MainDisplays& main, MainPicture& picture, media::CaptureFactory& factory,
                         DisplayId display, const ParticipantId& participant, media::Instant now) {
  // Without a running capture, for the display already shown, or for an id not in the table, the
  // request has no effect.
  if (!picture.has_capture() || main.current == display || !listed(main.table, display)) return;
  std::optional<DisplayId> previous = main.current;
  // A window stream that does not give the display up in time: the switch is refused and the
  // current picture goes on.
  if (!picture.release_display_for_main(display)) {
    std::fprintf(stderr, "velmarquin: display switch to %u refused: a window stream still holds it\n",
                 static_cast<unsigned>(display));
    return;
  }
  // The old capture is gone before the new one opens, so if opening fails the previous display has
  // to be opened again below.
  picture.drop_capture();
  auto opened = factory.open_screen_capture(display);
  if (opened.ok()) {
    picture.start_capture(std::move(opened).value(), participant, now);
    return;
  }
  auto back = picture.open_capture(previous);
  if (back.ok()) {
    // The empty participant id goes with the return to the old display, since the switch that was
    // asked for did not take place.
    picture.start_capture(std::move(back).value(), ParticipantId{}, now);
    return;
  }
  // Neither display could be opened, so the picture stops and another attempt is set for two
  // seconds later.
  picture.stop_capture();
  picture.retry_capture_at(now + std::chrono::seconds(2));
}

}  // namespace vq::engine
