// Captures one display as NV12 frames, with the pointer.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-capture/frame.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

enum class NoFrameReason : uint8_t {
  SecureDesktop = 0,  // kept for the protocol; the X11 capture never reports it
  Unavailable = 1,    // capture is unavailable for now and is being re-established
  Locked = 2,         // the session is locked, or its lock state cannot be read
};

struct Unchanged {};
struct NoFrame {
  NoFrameReason reason;
};
using FrameOutcome = std::variant<CapturedFrame, Unchanged, NoFrame, CaptureError>;

// Used by one thread (the media thread).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Size of the frames delivered now: the source size times the scale, rounded down to even.
  virtual std::pair<uint32_t, uint32_t> output_size() const = 0;
  // The size a scale (0 counts as 1) would give for the current source size.
  virtual std::pair<uint32_t, uint32_t> scaled_size(uint32_t num, uint32_t den) const = 0;
  // Waits at most about `timeout` for something new to show.
  virtual FrameOutcome next_frame(Duration timeout) = 0;
  virtual Result<void, CaptureError> set_scale(uint32_t num, uint32_t den) = 0;
  // True: the viewer draws the pointer, so it is left out of the picture.
  virtual void set_local_cursor(bool local) = 0;
  virtual CursorState cursor_state() = 0;
  // A descriptor whose readability ends the wait in next_frame early (-1: none); the caller
  // clears it. A source that cannot wait on one keeps its timeout.
  virtual void set_wake(int fd) { (void)fd; }
};

}  // namespace vq::media
