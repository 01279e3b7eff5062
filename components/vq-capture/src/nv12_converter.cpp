#include "vq-capture/nv12_converter.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq::media {

namespace {

// BT.709 matrix scaled to limited range (luma 16..235, chroma 16..240), 16 fraction bits.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
constexpr int32_t fixed(double v) { return int32_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr int32_t kYR = fixed(kKr * 219.0 / 255.0);
constexpr int32_t kYG = fixed(kKg * 219.0 / 255.0);
constexpr int32_t kYB = fixed(kKb * 219.0 / 255.0);
constexpr int32_t kUR = fixed(-kKr / (2.0 * (1.0 - kKb)) * 224.0 / 255.0);
constexpr int32_t kUG = fixed(-kKg / (2.0 * (1.0 - kKb)) * 224.0 / 255.0);
constexpr int32_t kUB = fixed(0.5 * 224.0 / 255.0);
constexpr int32_t kVR = fixed(0.5 * 224.0 / 255.0);
constexpr int32_t kVG = fixed(-kKg / (2.0 * (1.0 - kKr)) * 224.0 / 255.0);
constexpr int32_t kVB = fixed(-kKb / (2.0 * (1.0 - kKr)) * 224.0 / 255.0);

inline uint8_t luma(uint32_t bgrx) {
  const int32_t b = int32_t(bgrx & 0xFF), g = int32_t((bgrx >> 8) & 0xFF),
                r = int32_t((bgrx >> 16) & 0xFF);
  return uint8_t((kYR * r + kYG * g + kYB * b + (16 << 16) + (1 << 15)) >> 16);
}

inline uint32_t load(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // B, G, R, X in little-endian order
}

// Sums of B, G and R of a row's two pixels of a chroma pair.
struct Sums {
  int32_t b, g, r;
};
inline Sums pair_sums(const uint8_t* p) {
  const uint32_t l = load(p), r = load(p + 4);
  return {int32_t((l & 0xFF) + (r & 0xFF)), int32_t(((l >> 8) & 0xFF) + ((r >> 8) & 0xFF)),
          int32_t(((l >> 16) & 0xFF) + ((r >> 16) & 0xFF))};
}

// One chroma pair from the pair sums of four rows weighed 1, 3, 3, 1 (16 pixels' worth in
// all: four more fraction bits).
inline void put_chroma(const Sums& a, const Sums& b, const Sums& c, const Sums& d, uint8_t* out) {
  const int32_t sb = a.b + 3 * (b.b + c.b) + d.b, sg = a.g + 3 * (b.g + c.g) + d.g,
                sr = a.r + 3 * (b.r + c.r) + d.r;
  out[0] = uint8_t((kUR * sr + kUG * sg + kUB * sb + (128 << 20) + (1 << 19)) >> 20);
  out[1] = uint8_t((kVR * sr + kVG * sg + kVB * sb + (128 << 20) + (1 << 19)) >> 20);
}

// Pixels are read as whole 32-bit words so that the loops vectorise; a build for CPUs with
// AVX2 is picked at load time where the CPU has it.
//
// A chroma sample is the centre of its 2 x 2 pixels. It is made from those two columns over four
// rows, the pair's own weighed 3 and the rows just above and below weighed 1: a low-pass that
// keeps fine row-to-row patterns out of chroma, where they would take the bits the encoder
// needs for luma (a plain 2 x 2 average cost 2 dB of luma PSNR at equal bitrate on a moving test
// picture against ffmpeg's conversion, whose vertical filter is of this kind).
//
// Rows [y0, y1) and columns [x0, x1) of a picture of `height` rows (y0, x0 and x1 even) are
// written to the same places of the planes; the rows around them are read where the chroma
// filter reaches them, so any part converted alone equals the same part of a whole conversion.
__attribute__((target_clones("avx2", "default")))
void convert_area(const uint8_t* bgra, size_t stride, uint32_t height, uint32_t x0, uint32_t x1, uint32_t y0,
                  uint32_t y1, uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride) {
  const uint32_t width = x1 - x0;
  for (uint32_t row = y0; row + 1 < y1; row += 2) {
    const uint8_t* __restrict s0 = bgra + size_t(row) * stride + size_t(x0) * 4;
    const uint8_t* __restrict s1 = s0 + stride;
    uint8_t* __restrict l0 = y + size_t(row) * y_stride + x0;
    uint8_t* __restrict l1 = l0 + y_stride;
    uint8_t* __restrict c = uv + size_t(row / 2) * uv_stride + x0;
    for (uint32_t col = 0; col < width; ++col) l0[col] = luma(load(s0 + 4 * size_t(col)));
    for (uint32_t col = 0; col < width; ++col) l1[col] = luma(load(s1 + 4 * size_t(col)));
    // The rows above and below the pair (the picture's edge rows stand in past its edges).
    const uint8_t* __restrict sa = row > 0 ? s0 - stride : s0;
    const uint8_t* __restrict sd = row + 2 < height ? s1 + stride : s1;
    for (uint32_t pair = 0; pair < width / 2; ++pair) {
      const size_t at = 8 * size_t(pair);
      put_chroma(pair_sums(sa + at), pair_sums(s0 + at), pair_sums(s1 + at), pair_sums(sd + at), c + 2 * size_t(pair));
    }
  }
}

}  // namespace

void bgra_to_nv12(const uint8_t* bgra, size_t stride, uint32_t width, uint32_t height,
                  uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride) {
  convert_area(bgra, stride, height, 0, width, 0, height, y, y_stride, uv, uv_stride);
}

Result<Nv12Converter, CaptureError> Nv12Converter::create(uint32_t in_width, uint32_t in_height,
                                                         uint32_t out_width,
                                                         uint32_t out_height) {
  if (in_width == 0 || in_height == 0 || out_width < 2 || out_height < 2 || out_width % 2 ||
      out_height % 2 || in_width > 16384 || in_height > 16384 || out_width > 16384 ||
      out_height > 16384)
    return err(CaptureError::failed("video converter"));
  Nv12Converter c;
  c.in_w_ = in_width;
  c.in_h_ = in_height;
  c.out_w_ = out_width;
  c.out_h_ = out_height;
  if (in_width != out_width || in_height != out_height)
    c.scaled_.resize(size_t(out_width) * out_height * 4);
  return c;
}

void Nv12Converter::convert(const uint8_t* bgra, size_t stride, CpuFrame& out) {
  const uint8_t* src = bgra;
  size_t src_stride = stride;
  if (!scaled_.empty()) {
    libyuv::ARGBScale(bgra, int(stride), int(in_w_), int(in_h_), scaled_.data(), int(out_w_) * 4,
                      int(out_w_), int(out_h_), libyuv::kFilterBilinear);
    src = scaled_.data();
    src_stride = size_t(out_w_) * 4;
  }
  bgra_to_nv12(src, src_stride, out_w_, out_h_, out.luma(), out_w_, out.chroma(), out_w_);
}

PixelRect Nv12Converter::conversion_reach(PixelRect r) const {
  r.x1 = std::min(r.x1, out_w_);
  r.y1 = std::min(r.y1, out_h_);
  if (r.empty()) return {};
  // Whole chroma pairs of columns; the rows whose chroma reads a row of `r` (one above, one below).
  return {r.x0 & ~1u, r.y0 > 0 ? (r.y0 - 1) & ~1u : 0, std::min(out_w_, (r.x1 + 1) & ~1u),
          std::min(out_h_, (r.y1 + 2) & ~1u)};
}

bool Nv12Converter::convert_rects(const uint8_t* bgra, size_t stride, std::span<const PixelRect> rects, CpuFrame& out) {
  if (!scaled_.empty() || out.width != out_w_ || out.height != out_h_) return false;
  for (const PixelRect& rect : rects) {
    const PixelRect r = conversion_reach(rect);
    if (!r.empty())
      convert_area(bgra, stride, out_h_, r.x0, r.x1, r.y0, r.y1, out.luma(), out_w_, out.chroma(), out_w_);
  }
  return true;
}

}  // namespace vq::media
