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

namespace vq::media {

struct StreamPointer {
  bool visible = false;
  int32_t x = 0;  // the hot spot, in the stream's pixels
  int32_t y = 0;
  CursorImageRef shape;  // the last shape sent; its hot spot is in it
};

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

 private:
  struct Impl;
  explicit PipeWireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::media
