// BGRA to NV12 (BT.709, limited range), with scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-capture/frame.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

// Converts an even-sized BGRA picture (alpha ignored) to NV12. Each chroma sample sits on an
// even column between two rows: its two rows' pixels of the columns around it weighed 1, 2, 1.
void bgra_to_nv12(const uint8_t* bgra, size_t stride, uint32_t width, uint32_t height,
                  uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride);

// Converts pictures of one input size to NV12 of one output size (even, at least 2 x 2).
class Nv12Converter {
 public:
  static Result<Nv12Converter, CaptureError> create(uint32_t in_width, uint32_t in_height,
                                                    uint32_t out_width, uint32_t out_height);

  void convert(const uint8_t* bgra, size_t stride, CpuFrame& out);
  // Converts only the parts of the picture that `rects` reach into `out` (a converter that does
  // not scale; false otherwise, and `out` is untouched). Where `out` holds the conversion of the
  // picture as it is outside the rectangles, the result equals convert()'s.
  bool convert_rects(const uint8_t* bgra, size_t stride, std::span<const PixelRect> rects, CpuFrame& out);
  // The part of the output a conversion of `r` writes: whole chroma pairs of columns, and the
  // rows whose chroma `r`'s rows weigh in (one more above and below, to whole pairs), clipped.
  PixelRect conversion_reach(PixelRect r) const;

  uint32_t in_width() const { return in_w_; }
  uint32_t in_height() const { return in_h_; }
  uint32_t out_width() const { return out_w_; }
  uint32_t out_height() const { return out_h_; }

 private:
  Nv12Converter() = default;
  uint32_t in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0;
  std::vector<uint8_t> scaled_;  // BGRA at the output size, when scaling
};

}  // namespace vq::media
