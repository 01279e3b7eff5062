#include "vq-capture/thumbnail.hpp"

#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "x11_connection.hpp"

namespace vq::media {

namespace {

using x11::Connection;
using x11::Reply;

constexpr uint64_t kMaxSide = uint64_t(std::numeric_limits<int32_t>::max());
constexpr uint32_t kBandRows = 64;
// Source rows beyond a band's own that the filter may reach.
constexpr uint32_t kFilterMargin = 2;

// Room for a whole display's pixels in which only the rows written take memory: an anonymous
// mapping, whose pages are backed only once written and given back by release(). A band is
// put at its own place in the picture, so the scaler sees the whole picture's geometry with
// every pointer it forms inside the mapping.
class SparsePicture {
 public:
  explicit SparsePicture(size_t bytes) : size_(bytes) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) base_ = static_cast<uint8_t*>(p);
  }
  SparsePicture(const SparsePicture&) = delete;
  SparsePicture& operator=(const SparsePicture&) = delete;
  ~SparsePicture() {
    if (base_) ::munmap(base_, size_);
  }
  uint8_t* data() const { return base_; }
  // Gives back the memory of bytes [from, to) (whole pages around them; they read as zero after).
  void release(size_t from, size_t to) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    from = from / page * page;
    to = std::min(size_, (to + page - 1) / page * page);
    if (base_ && from < to) ::madvise(base_ + from, to - from, MADV_DONTNEED);
  }

 private:
  size_t size_;
  uint8_t* base_ = nullptr;
};

class ScaledThumbnails final : public ThumbnailSource {
 public:
  ScaledThumbnails(RectReader read, std::unique_ptr<SessionLock> lock) : read_(std::move(read)), lock_(std::move(lock)) {}

  std::optional<Thumbnail> grab_thumbnail(const DisplayInfo& display, uint32_t max_side) override {
    if (!lock_ || is_session_locked(*lock_)) return std::nullopt;
    const auto size = thumbnail_size(display.width, display.height, max_side);
    if (!size) return std::nullopt;
    Thumbnail t;
    t.width = size->first;
    t.height = size->second;
    t.pixels.resize(size_t(t.width) * t.height * 4);
    // The display is read in bands of about kBandRows rows, so a large display is never held
    // whole (33 MB at 3840x2160). Each band gives the thumbnail's rows it covers, scaled as part
    // of the whole picture (the same sample positions as one scale of the whole display): the
    // band holds those rows' source rows with a margin for the filter's reach.
    const uint32_t out_rows = uint32_t(std::max<uint64_t>(1, uint64_t(kBandRows) * t.height / display.height));
    const size_t stride = size_t(display.width) * 4;
    const bool same_size = t.width == display.width && t.height == display.height;
    const uint32_t margin = same_size ? 0 : kFilterMargin;
    std::optional<SparsePicture> whole;
    if (!same_size) {
      whole.emplace(stride * display.height);
      if (!whole->data()) return std::nullopt;
    }
    size_t held_from = 0, held_to = 0;  // the bytes of `whole` the last band wrote
    for (uint32_t oy0 = 0; oy0 < t.height; oy0 += out_rows) {
      const uint32_t oy1 = std::min(t.height, oy0 + out_rows);
      const uint64_t from = uint64_t(oy0) * display.height / t.height;
      const uint32_t sy0 = uint32_t(from > margin ? from - margin : 0);
      const uint32_t sy1 = uint32_t(std::min<uint64_t>(
          display.height, (uint64_t(oy1) * display.height + t.height - 1) / t.height + margin));
      DisplayInfo band = display;
      band.top = display.top + int32_t(sy0);
      band.height = sy1 - sy0;
      auto read = read_(band);
      if (!read || read->size() < uint64_t(band.width) * band.height * 4) return std::nullopt;
      if (same_size) {
        std::copy(read->begin(), read->begin() + std::ptrdiff_t(stride * band.height),
                  t.pixels.begin() + std::ptrdiff_t(stride * oy0));
        continue;
      }
      // The scaler is given the whole picture's geometry with the band in its place: it reads
      // only the rows of the clipped output rows, all of them inside the band.
      whole->release(held_from, held_to);
      held_from = stride * sy0;
      held_to = held_from + stride * band.height;
      std::memcpy(whole->data() + held_from, read->data(), held_to - held_from);
      if (libyuv::ARGBScaleClip(whole->data(), int(stride), int(display.width), int(display.height), t.pixels.data(),
                                int(t.width * 4), int(t.width), int(t.height), 0, int(oy0), int(t.width),
                                int(oy1 - oy0), libyuv::kFilterBox) != 0)
        return std::nullopt;
    }
    // A picture taken while the lock began is not shown.
    if (is_session_locked(*lock_)) return std::nullopt;
    return t;
  }

 private:
  RectReader read_;
  std::unique_ptr<SessionLock> lock_;
};

// Reads a rectangle of the root window with GetImage on a connection of its own.
class X11RectReader {
 public:
  explicit X11RectReader(std::string name) : name_(std::move(name)) {}

  std::optional<std::vector<uint8_t>> operator()(const DisplayInfo& d) {
    x11::SigpipeGuard guard;
    if (!conn_ || conn_->broken()) {
      conn_.reset();
      auto conn = Connection::open(name_);
      if (!conn || !x11::check_pixel_format(*conn).ok()) return std::nullopt;
      conn_ = std::make_shared<Connection>(std::move(*conn));
    }
    if (d.width > 0x7fff || d.height > 0x7fff || d.left < -0x8000 || d.left > 0x7fff || d.top < -0x8000 ||
        d.top > 0x7fff)
      return std::nullopt;
    xcb_connection_t* c = conn_->get();
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->root(), int16_t(d.left), int16_t(d.top),
                      uint16_t(d.width), uint16_t(d.height), ~0u),
        nullptr));
    if (!r) return std::nullopt;
    const size_t want = size_t(d.width) * d.height * 4;
    if (size_t(xcb_get_image_data_length(r.get())) < want) return std::nullopt;
    const uint8_t* data = xcb_get_image_data(r.get());
    return std::vector<uint8_t>(data, data + want);
  }

 private:
  std::string name_;
  std::shared_ptr<Connection> conn_;
};

class X11ThumbnailFactory final : public ThumbnailSourceFactory {
 public:
  X11ThumbnailFactory(std::string name, std::function<std::unique_ptr<SessionLock>()> make_lock)
      : name_(std::move(name)), make_lock_(std::move(make_lock)) {}
  std::unique_ptr<ThumbnailSource> make_thumbnail_source() override {
    auto lock = make_lock_ ? make_lock_() : x11_session_lock(name_);
    auto reader = std::make_shared<X11RectReader>(name_);
    return thumbnail_source_over([reader](const DisplayInfo& d) { return (*reader)(d); }, std::move(lock));
  }

 private:
  std::string name_;
  std::function<std::unique_ptr<SessionLock>()> make_lock_;
};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> thumbnail_size(uint32_t width, uint32_t height, uint32_t max_side) {
  const uint64_t m = std::max<uint64_t>({width, height, 1});
  const uint64_t s = std::min<uint64_t>(m, max_side);
  uint64_t w = uint64_t(width) * s / m, h = uint64_t(height) * s / m;
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  if (w > kMaxSide || h > kMaxSide || width > kMaxSide || height > kMaxSide) return std::nullopt;
  return std::pair{uint32_t(w), uint32_t(h)};
}

std::unique_ptr<ThumbnailSource> thumbnail_source_over(RectReader read, std::unique_ptr<SessionLock> lock) {
  return std::make_unique<ScaledThumbnails>(std::move(read), std::move(lock));
}

std::unique_ptr<ThumbnailSourceFactory> x11_thumbnail_factory(std::string display_name,
                                                              std::function<std::unique_ptr<SessionLock>()> make_lock) {
  return std::make_unique<X11ThumbnailFactory>(std::move(display_name), std::move(make_lock));
}

}  // namespace vq::media
