// One PipeWire video stream read into memory: a consumer of a screen-cast node that keeps the
// newest picture (BGRx, shared-memory buffers), the parts of it that changed since the last
// take, and the pointer sent beside it as metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-core/result.hpp"

struct spa_buffer;

namespace vq::media {

struct StreamPointer {
  bool visible = false;
  int32_t x = 0;  // the hot spot, in the stream's pixels
  int32_t y = 0;
  CursorImageRef shape;  // the last shape sent; its hot spot is in it
};

// Whether the compositor owes the stream a picture. Mutter records the screen after each paint it
// makes; now and then such a recording comes as a buffer without a picture (size 0, marked
// corrupted), and the picture follows late or, under load, not at all, though the screen shows
// something new: the stream stays on the picture before until the screen changes again. A buffer
// without a picture that leaves the pointer as it was is such a recording; one sent for the
// pointer alone moves it or carries its shape.
class OwedPicture {
 public:
  // One buffer: with a picture or without; `pointer_changed`: it moved, showed, hid or reshaped
  // the pointer.
  void buffer(bool picture, bool pointer_changed, Instant at) {
    if (picture) {
      owed_ = false;
    } else if (!pointer_changed && !owed_) {
      owed_ = true;
      since_ = at;
    }
  }
  // Since when a picture is owed; none: nothing is.
  std::optional<Instant> since() const { return owed_ ? std::optional<Instant>(since_) : std::nullopt; }

 private:
  bool owed_ = false;
  Instant since_{};
};

// Whether a buffer of a screen cast holds a picture.
bool buffer_has_picture(const spa_buffer& buffer);

// Reads the pointer metadata of a buffer into `pointer`; true when it moved, showed or hid the
// pointer or carried its shape. A buffer without that metadata says nothing.
bool read_buffer_pointer(spa_buffer& buffer, StreamPointer& pointer);

class PipeWireStream {
 public:
  struct Taken {
    bool picture = false;  // `into` holds a newer picture
    // With picture: the rectangles that changed since the picture taken before; none: all.
    std::optional<std::vector<PixelRect>> changed;
    bool pointer_changed = false;
  };

  // Connects to the node on the PipeWire daemon of this session ($XDG_RUNTIME_DIR) and waits
  // at most `wait` for the first picture.
  static Result<std::unique_ptr<PipeWireStream>, CaptureError> connect(uint32_t node_id, Duration wait);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Readable while something new waits to be taken.
  int fd() const;
  // The size of the pictures now.
  std::pair<uint32_t, uint32_t> size() const;
  // False once the stream ended or failed.
  bool running() const;
  // Moves the newest picture (tight BGRx rows) into `into`, when there is one, and the pointer.
  Taken take(std::vector<uint8_t>& into, StreamPointer& pointer);
  // Since when the compositor owes a picture (see OwedPicture); none: it owes none.
  std::optional<Instant> picture_owed_since() const;

 private:
  struct Impl;
  explicit PipeWireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::media
