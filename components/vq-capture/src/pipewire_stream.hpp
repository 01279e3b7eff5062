// One PipeWire video stream read into memory: a consumer of a screen-cast node that keeps the
// newest picture (BGRx, shared-memory buffers), the parts of it that changed since the last
// take, and the pointer sent beside it as metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cast_stream.hpp"
#include "vq-capture/capture_error.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-core/result.hpp"

struct spa_buffer;

namespace vq::media {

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

class PipeWireStream final : public CastStream {
 public:
  using Taken = StreamTaken;

  // Connects to the node on the PipeWire daemon of this session ($XDG_RUNTIME_DIR) and waits
  // at most `wait` for the first picture.
  static Result<std::unique_ptr<PipeWireStream>, CaptureError> connect(uint32_t node_id, Duration wait);
  ~PipeWireStream() override;
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  int fd() const override;
  std::pair<uint32_t, uint32_t> size() const override;
  bool running() const override;
  Taken take(std::vector<uint8_t>& into, StreamPointer& pointer) override;
  std::optional<Instant> picture_owed_since() const override;

 private:
  struct Impl;
  explicit PipeWireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::media
