// Small still pictures of one display, scaled so that the longer side stays within a limit;
// the display previews show them to the technicians. No picture while the session is locked,
// and none when the session became locked while it was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq-capture/display.hpp"
#include "vq-capture/session_lock.hpp"

namespace vq::media {

// `height` rows of `width` x 4 bytes, top row first, each pixel blue, green, red, unused.
struct Thumbnail {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The thumbnail's size for a display: never enlarged, each side at least 1; none when a side
// does not fit in 31 bits.
std::optional<std::pair<uint32_t, uint32_t>> thumbnail_size(uint32_t width, uint32_t height, uint32_t max_side);

class ThumbnailSource {
 public:
  virtual ~ThumbnailSource() = default;
  virtual std::optional<Thumbnail> grab_thumbnail(const DisplayInfo& display, uint32_t max_side) = 0;
};

class ThumbnailSourceFactory {
 public:
  virtual ~ThumbnailSourceFactory() = default;
  virtual std::unique_ptr<ThumbnailSource> make_thumbnail_source() = 0;
};

// The display's rectangle read from the X screen (empty name: $DISPLAY) in bands of rows, each
// scaled down with a box filter. The lock test is the screen saver's state unless `make_lock` gives another.
std::unique_ptr<ThumbnailSourceFactory> x11_thumbnail_factory(
    std::string display_name, std::function<std::unique_ptr<SessionLock>()> make_lock = {});

// The same over any picture reader (tests): `read` gives the pixels of the rectangle it is
// given (BGRX rows of width x 4 bytes), a band of whole rows of the display, or none.
using RectReader = std::function<std::optional<std::vector<uint8_t>>(const DisplayInfo& display)>;
std::unique_ptr<ThumbnailSource> thumbnail_source_over(RectReader read, std::unique_ptr<SessionLock> lock);

}  // namespace vq::media
