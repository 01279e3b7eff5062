// NV12 frames as they travel from the capture to the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vq-capture/clock.hpp"

namespace vq::media {

// Bytes of a tightly packed NV12 picture: `height` rows of `width` luma bytes, then
// height / 2 rows of `width` bytes of interleaved Cb, Cr.
constexpr size_t nv12_size(uint32_t width, uint32_t height) {
  return size_t(width) * height + size_t(width) * (height / 2);
}

// One NV12 picture in memory, shared between the capture, the media loop and the encoder.
struct CpuFrame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;

  uint8_t* luma() { return pixels.data(); }
  const uint8_t* luma() const { return pixels.data(); }
  uint8_t* chroma() { return pixels.data() + size_t(width) * height; }
  const uint8_t* chroma() const { return pixels.data() + size_t(width) * height; }
};
using CpuFrameRef = std::shared_ptr<CpuFrame>;

// A composed frame. Copies share the pixels.
struct CapturedFrame {
  CpuFrameRef pixels;
  Instant captured_at{};
  uint32_t width = 0;  // even
  uint32_t height = 0; // even
  // How long reading the screen and converting the picture took (zero: not measured).
  Duration capture_work{};
  // How long the frame (or the older ones it replaced) waited for the link before it was handed
  // to the encoder; set by the frame feeder.
  Duration link_wait{};
};

// Reusable output pictures: a picture is handed out again only when nobody else holds it.
class Nv12Pool {
 public:
  static constexpr size_t kMaxKept = 6;

  // A picture of the given size that no frame refers to; a new one when all are in use
  // (kept for reuse while the pool holds fewer than kMaxKept).
  CpuFrameRef take(uint32_t width, uint32_t height);
  // Forgets every kept picture (frames still in flight keep theirs).
  void clear() { kept_.clear(); }
  size_t kept() const { return kept_.size(); }

 private:
  std::vector<CpuFrameRef> kept_;
};

}  // namespace vq::media
