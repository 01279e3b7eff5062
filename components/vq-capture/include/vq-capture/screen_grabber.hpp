// What a capture back end does for a frame source: (re)establish access to one display,
// read its pixels when they change, and follow the pointer over it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-capture/display.hpp"
#include "vq-capture/frame_source.hpp"
#include "vq-capture/session_lock.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

class ScreenGrabber {
 public:
  enum class Start : uint8_t { Started, Unavailable };
  struct Acquired {
    enum class Kind : uint8_t { Changed, NothingNew, Lost } kind = Kind::NothingNew;
    bool new_picture = false;  // image() holds a picture read just now
    // With new_picture: the parts of the display (its pixels) that may differ from the picture
    // read before; none: any part may.
    std::optional<std::vector<PixelRect>> changed;
    // With new_picture: how long reading it took (zero where the back end does not say).
    Duration read_time{};
  };

  virtual ~ScreenGrabber() = default;
  // Connects (again) and finds the display; its size is then size(). Unavailable: not now,
  // try again later.
  virtual Result<Start, CaptureError> start() = 0;
  virtual bool started() const = 0;
  // Lets go of the display; the next start() establishes access again.
  virtual void release() = 0;
  virtual std::pair<uint32_t, uint32_t> size() const = 0;
  // Waits at most `timeout` for a new picture or a pointer change the picture must show;
  // returns at once with `stop_early`. Lost: access ended (released; start again).
  virtual Result<Acquired, CaptureError> acquire(Duration timeout, PointerTracker& pointer,
                                                 bool stop_early) = 0;
  // The last picture read (BGRA); valid while started.
  virtual BgraView image() = 0;
  // Whether the pointer is over the display now, when that can be read.
  virtual std::optional<bool> pointer_visible_now() = 0;
  // A descriptor whose readability ends acquire's wait early (-1: none).
  virtual void set_wake(int fd) { (void)fd; }
};

// The frame source over a back end: lock test, retries at most every 250 ms, pointer
// drawing, scaling and conversion to NV12. Access is established once here: an error is
// returned, "not now" is retried by next_frame.
Result<std::unique_ptr<FrameSource>, CaptureError> start_frame_source(
    std::unique_ptr<ScreenGrabber> grabber, std::unique_ptr<SessionLock> lock,
    std::shared_ptr<Clock> clock);

}  // namespace vq::media
