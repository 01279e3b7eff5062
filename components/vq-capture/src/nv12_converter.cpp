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

// Pixels are read as whole 32-bit words so that the loops vectorise; a build for CPUs with
// AVX2 is picked at load time where the CPU has it.
__attribute__((target_clones("avx2", "default")))
void luma_row(const uint8_t* __restrict s, uint32_t width, uint8_t* __restrict out) {
  for (uint32_t col = 0; col < width; ++col) out[col] = luma(load(s + 4 * size_t(col)));
}

// The sums of B, G and R of each pair of pixels of one row, in three arrays.
struct PairRow {
  std::vector<uint16_t> b, g, r;
  int64_t row = -1;  // the picture's row they hold
};

__attribute__((target_clones("avx2", "default")))
void sum_pairs(const uint8_t* __restrict s, uint32_t pairs, uint16_t* __restrict b, uint16_t* __restrict g,
               uint16_t* __restrict r) {
  for (uint32_t k = 0; k < pairs; ++k) {
    const uint32_t p = load(s + 8 * size_t(k)), q = load(s + 8 * size_t(k) + 4);
    b[k] = uint16_t((p & 0xFF) + (q & 0xFF));
    g[k] = uint16_t(((p >> 8) & 0xFF) + ((q >> 8) & 0xFF));
    r[k] = uint16_t(((p >> 16) & 0xFF) + ((q >> 16) & 0xFF));
  }
}

// One row of chroma pairs from the pair sums of four rows weighed 1, 3, 3, 1 (16 pixels' worth
// in all: four more fraction bits).
__attribute__((target_clones("avx2", "default")))
void chroma_row(const PairRow& a, const PairRow& b, const PairRow& c, const PairRow& d, uint32_t pairs,
                uint8_t* __restrict out) {
  const uint16_t *__restrict ab = a.b.data(), *__restrict ag = a.g.data(), *__restrict ar = a.r.data();
  const uint16_t *__restrict bb = b.b.data(), *__restrict bg = b.g.data(), *__restrict br = b.r.data();
  const uint16_t *__restrict cb = c.b.data(), *__restrict cg = c.g.data(), *__restrict cr = c.r.data();
  const uint16_t *__restrict db = d.b.data(), *__restrict dg = d.g.data(), *__restrict dr = d.r.data();
  for (uint32_t k = 0; k < pairs; ++k) {
    const int32_t sb = ab[k] + 3 * (bb[k] + cb[k]) + db[k];
    const int32_t sg = ag[k] + 3 * (bg[k] + cg[k]) + dg[k];
    const int32_t sr = ar[k] + 3 * (br[k] + cr[k]) + dr[k];
    out[2 * size_t(k)] = uint8_t((kUR * sr + kUG * sg + kUB * sb + (128 << 20) + (1 << 19)) >> 20);
    out[2 * size_t(k) + 1] = uint8_t((kVR * sr + kVG * sg + kVB * sb + (128 << 20) + (1 << 19)) >> 20);
  }
}

// A chroma sample is the centre of its 2 x 2 pixels. It is made from those two columns over four
// rows, the pair's own weighed 3 and the rows just above and below weighed 1: a low-pass that
// keeps fine row-to-row patterns out of chroma, where they would take the bits the encoder
// needs for luma (a plain 2 x 2 average cost 2 dB of luma PSNR at equal bitrate on a moving test
// picture against ffmpeg's conversion, whose vertical filter is of this kind). Each row's pair
// sums are made once and serve the two chroma rows that weigh it.
//
// Rows [y0, y1) and columns [x0, x1) of a picture of `height` rows (y0, x0 and x1 even) are
// written to the same places of the planes; the rows around them are read where the chroma
// filter reaches them, so any part converted alone equals the same part of a whole conversion.
void convert_area(const uint8_t* bgra, size_t stride, uint32_t height, uint32_t x0, uint32_t x1, uint32_t y0,
                  uint32_t y1, uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride) {
  const uint32_t width = x1 - x0, pairs = width / 2;
  thread_local PairRow ring[4];
  for (PairRow& p : ring) {
    p.row = -1;
    p.b.resize(pairs);
    p.g.resize(pairs);
    p.r.resize(pairs);
  }
  // The pair sums of a row, the picture's edge rows standing in past its edges.
  auto sums = [&](int64_t row) -> const PairRow& {
    row = std::clamp<int64_t>(row, 0, int64_t(height) - 1);
    PairRow& p = ring[row & 3];
    if (p.row != row) {
      sum_pairs(bgra + size_t(row) * stride + size_t(x0) * 4, pairs, p.b.data(), p.g.data(), p.r.data());
      p.row = row;
    }
    return p;
  };
  for (uint32_t row = y0; row + 1 < y1; row += 2) {
    const uint8_t* s0 = bgra + size_t(row) * stride + size_t(x0) * 4;
    uint8_t* l0 = y + size_t(row) * y_stride + x0;
    luma_row(s0, width, l0);
    luma_row(s0 + stride, width, l0 + y_stride);
    const PairRow& a = sums(int64_t(row) - 1);
    const PairRow& b = sums(row);
    const PairRow& c = sums(int64_t(row) + 1);
    const PairRow& d = sums(int64_t(row) + 2);
    chroma_row(a, b, c, d, pairs, uv + size_t(row / 2) * uv_stride + x0);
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
