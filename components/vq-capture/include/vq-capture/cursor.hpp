// The mouse pointer over a captured display: its shape, position and visibility, the rules
// that decide when a pointer change must show in the picture, and drawing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vq::media {

enum class ShapeKind : uint8_t {
  Color = 0,        // 32-bit BGRA rows, straight alpha
  MaskedColor = 1,  // 32-bit BGRA rows; alpha 0xFF: XOR with the screen, 0: replace it
  Monochrome = 2,   // 1 bit per pixel, AND mask rows then XOR mask rows (2 x height rows)
};

// An immutable pointer picture.
struct CursorImage {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;  // bytes per row of `pixels`
  uint32_t hot_x = 0;
  uint32_t hot_y = 0;
  ShapeKind kind = ShapeKind::Color;
  bool operator==(const CursorImage&) const = default;
};
using CursorImageRef = std::shared_ptr<const CursorImage>;

// What the viewer is told about the pointer.
struct CursorState {
  CursorImageRef shape;
  int32_t x = 0;  // hot spot, relative to the display's top-left
  int32_t y = 0;
  uint32_t serial = 0;
  bool visible = false;
};

// Pointer state of one frame source.
class PointerTracker {
 public:
  // Stores a new position (top-left of the pointer image, relative to the display) and
  // visibility. True when the picture must show the change: it became visible or invisible,
  // or stayed visible somewhere else; never while the viewer draws the pointer.
  bool update_position(int32_t x, int32_t y, bool visible);
  // Stores a new shape (or none). An equal shape changes nothing; otherwise `serial` moves on.
  // True when the shape changed and the picture draws the pointer.
  bool update_shape(CursorImageRef shape);
  // True when the value changed (the next frame must then be composed again).
  bool set_local_cursor(bool local);

  // The hot spot's position and the shape; `visible_now` replaces the stored visibility
  // when the caller could read it afresh.
  CursorState state(std::optional<bool> visible_now = std::nullopt) const;

  const CursorImageRef& shape() const { return shape_; }
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  bool visible() const { return visible_; }
  bool local_cursor() const { return local_cursor_; }
  uint32_t serial() const { return serial_; }

 private:
  CursorImageRef shape_;
  int32_t x_ = 0;
  int32_t y_ = 0;
  uint32_t serial_ = 0;
  bool visible_ = false;
  bool local_cursor_ = false;
};

// A BGRA picture in memory (4 bytes a pixel, `stride` bytes a row).
struct BgraView {
  uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

// The part of the picture the pointer at (x, y) covers; empty when it lies outside.
struct PixelRect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};
PixelRect pointer_rect(const CursorImage& shape, int32_t x, int32_t y, uint32_t width,
                       uint32_t height);

// Draws the pointer with its top-left at (x, y) into the picture, clipped to it.
void blend_pointer(BgraView picture, const CursorImage& shape, int32_t x, int32_t y);

}  // namespace vq::media
