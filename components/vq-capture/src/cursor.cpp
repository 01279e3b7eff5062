/*
 * Keeps the pointer's last position, shape and visibility, and draws the pointer into BGRA
 * pictures. The tracker's update methods store what they are given and return whether the composed
 * picture would differ, which it does not while the local cursor is on. blend_pointer writes only
 * inside the rectangle pointer_rect returns, so a caller can save that area first and put it back
 * afterwards.
 */
#include "vq-capture/cursor.hpp"

#include <algorithm>
#include <limits>

namespace vq::media {

namespace {

// Only the upper end needs a clamp, since b is unsigned and cannot pull the sum below a:
// 2147483600 + 100 gives 2147483647.
int32_t saturating_add(int32_t a, uint32_t b) {
  const int64_t sum = int64_t(a) + int64_t(b);
  return int32_t(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

bool same_shape(const CursorImageRef& a, const CursorImageRef& b) {
  // Two missing shapes count as equal, and one missing shape differs from any present one.
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

}  // namespace

bool PointerTracker::update_position(int32_t x, int32_t y, bool visible) {
  bool changed = false;
  // Moves of a pointer that stays hidden report no change, but the position is still stored for
  // when it shows again.
  if (!local_cursor_)
    changed = visible != visible_ || (visible && (x != x_ || y != y_));
  x_ = x;
  y_ = y;
  visible_ = visible;
  return changed;
}

bool PointerTracker::update_shape(CursorImageRef shape) {
  if (same_shape(shape, shape_)) return false;
  shape_ = std::move(shape);
  // The serial rises even when the local cursor makes the result false, so readers of state() can
  // still notice the new shape.
  ++serial_;
  return !local_cursor_;
}

bool PointerTracker::set_local_cursor(bool local) {
  if (local == local_cursor_) return false;
  local_cursor_ = local;
  return true;
}

CursorState PointerTracker::state(std::optional<bool> visible_now) const {
  CursorState s;
  s.shape = shape_;
  // x_ and y_ are the image's top left corner; adding the hot spot gives the point the pointer
  // indicates.
  s.x = saturating_add(x_, shape_ ? shape_->hot_x : 0);
  s.y = saturating_add(y_, shape_ ? shape_->hot_y : 0);
  s.serial = serial_;
  s.visible = visible_now.value_or(visible_);
  return s;
}

PixelRect pointer_rect(const CursorImage& shape, int32_t x, int32_t y, uint32_t width,
                       uint32_t height) {
  // 64-bit sums keep a position near the int32 limits from wrapping. A 32 wide shape at x = -5
  // covers columns 0 to 27, the end being exclusive.
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(width, int64_t(x) + shape.width);
  const int64_t y1 = std::min<int64_t>(height, int64_t(y) + shape.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return PixelRect{uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1)};
}

void blend_pointer(BgraView picture, const CursorImage& shape, int32_t x, int32_t y) {
  const PixelRect r = pointer_rect(shape, x, y, picture.width, picture.height);
  if (r.empty()) return;
  const size_t size = shape.pixels.size();
  for (uint32_t row = r.y0; row < r.y1; ++row) {
    uint8_t* dst = picture.data + size_t(row) * picture.stride;
    const uint64_t sy = uint64_t(int64_t(row) - y);
    for (uint32_t col = r.x0; col < r.x1; ++col) {
      // Cannot go negative, because the clipped column is at least x: column 0 with x = -5 reads
      // shape column 5.
      const uint64_t sx = uint64_t(int64_t(col) - x);
      uint8_t* px = dst + size_t(col) * 4;
      switch (shape.kind) {
        case ShapeKind::Monochrome: {
          const uint64_t and_at = sy * shape.pitch + sx / 8;
          // The second mask follows the first after shape.height rows, so the buffer holds twice
          // that many rows. Bits run from the highest down: column 0 is bit 7.
          const uint64_t xor_at = (sy + shape.height) * shape.pitch + sx / 8;
          if (and_at >= size || xor_at >= size) break;
          const int bit = 7 - int(sx % 8);
          const bool a = (shape.pixels[and_at] >> bit) & 1;
          const bool b = (shape.pixels[xor_at] >> bit) & 1;
          // First bit 1 and second 0 keeps the picture, both 1 inverts it, and first bit 0 paints
          // white or black by the second.
          if (a && !b) break;
          for (int c = 0; c < 3; ++c) {
            if (a) px[c] = uint8_t(~px[c]);
            else px[c] = b ? 0xFF : 0x00;
          }
          break;
        }
        case ShapeKind::MaskedColor: {
          const uint64_t at = sy * shape.pitch + sx * 4;
          if (at + 4 > size) break;
          const uint8_t* sp = &shape.pixels[at];
          // The fourth byte selects the operation: zero replaces the pixel, anything else XORs it.
          for (int c = 0; c < 3; ++c) px[c] = sp[3] != 0 ? uint8_t(px[c] ^ sp[c]) : sp[c];
          break;
        }
        case ShapeKind::Color: {
          const uint64_t at = sy * shape.pitch + sx * 4;
          if (at + 4 > size) break;
          const uint8_t* sp = &shape.pixels[at];
          const uint32_t a = sp[3];
          for (int c = 0; c < 3; ++c) {
            // Blends with straight alpha and rounds to nearest: 200 over 100 at alpha 128 gives
            // 38300, and (38300 + 127) / 255 is 150.
            const uint32_t v = sp[c] * a + px[c] * (255 - a);
            px[c] = v > 65152 ? 255 : uint8_t((v + 127) / 255);
          }
          break;
        }
      }
    }
  }
}

}  // namespace vq::media
