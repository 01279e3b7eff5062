// The display table of the media loop: switching the main picture to another display,
// publishing the table and the shared display (to the session's shared record, to every
// technician as the Displays event and to the host), and the Paused event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq-capture/clock.hpp"
#include "vq-capture/display.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-engine/session_host.hpp"
#include "vq-transport/types.hpp"

namespace vq::engine {

// Display ids above this never reach the table, the events or the host.
inline constexpr DisplayId kMaxDisplayId = 64;
// The Displays event stays within this many bytes once more than two displays are left.
inline constexpr std::size_t kMaxDisplaysEventBytes = 256;
inline constexpr std::size_t kMaxDisplaysInEvent = 8;

// The engine threads' copy of the displays; written by the media loop only.
struct SharedDisplays {
  std::mutex mutex;
  std::vector<media::DisplayInfo> table;
  ParticipantId switched_by;
  std::optional<DisplayId> current;
  std::uint64_t version = 0;
};

// The last pause reason sent to the technicians.
struct PauseCell {
  std::mutex mutex;
  std::uint8_t reason = 0;
};

inline constexpr std::uint8_t kPauseUnspecified = 0;
inline constexpr std::uint8_t kPauseLocked = 1;

// The media loop's own record of the displays.
struct MainDisplays {
  std::vector<media::DisplayInfo> table;
  std::optional<DisplayId> current;
  ParticipantId switched_by;  // empty when the computer itself switched
  bool dirty = false;         // the table or the current display changed since publishing
};

void keep_listed_displays(std::vector<media::DisplayInfo>& table);
// The first n entries of both tables match in every field; the caller compares lengths first.
bool displays_equal(const std::vector<media::DisplayInfo>& a, const std::vector<media::DisplayInfo>& b, std::size_t n);
// The encoded Displays event, or none when the current display is unknown or not in the table.
std::optional<transport::Bytes> displays_event(const std::vector<media::DisplayInfo>& table,
                                               std::optional<DisplayId> current, const ParticipantId& switched_by);

void publish_displays(MainDisplays& main, SharedDisplays& shared, SessionHost& host,
                      const transport::Sender<transport::DriverInput>& out);
void publish_paused(PauseCell& cell, std::uint8_t reason, const transport::Sender<transport::DriverInput>& out);

// What a switch needs of the main picture; the media loop provides it.
class MainPicture {
 public:
  virtual ~MainPicture() = default;
  virtual bool has_capture() const = 0;
  // Drops the capture pipeline and clears the frame feeder.
  virtual void drop_capture() = 0;
  // The display stops being a window track for everybody; waits a bounded time for its stream
  // threads. False when one still holds the display.
  virtual bool release_display_for_main(DisplayId display) = 0;
  // Opens the display the way a capture start does.
  virtual Result<std::unique_ptr<media::ScreenCapture>, std::string> open_capture(std::optional<DisplayId> display) = 0;
  // Takes an open capture into use: its display becomes the current one, `switcher` the
  // participant who switched (empty: the computer).
  virtual void start_capture(std::unique_ptr<media::ScreenCapture> capture, const ParticipantId& switcher,
                             media::Instant now) = 0;
  virtual void stop_capture() = 0;
  virtual void retry_capture_at(media::Instant at) = 0;
};

// Moves the main picture to `display` for `participant`; ignored while there is no capture, for
// the current display and for a display not in the table.
void switch_main_display(const MainDisplays& main, MainPicture& picture, media::CaptureFactory& factory,
                         DisplayId display, const ParticipantId& participant, media::Instant now);

}  // namespace vq::engine
