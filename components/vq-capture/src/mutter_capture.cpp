#include "vq-capture/mutter_capture.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "pipewire_stream.hpp"

namespace vq::media {

namespace {

// How long a newly connected stream may take to deliver its first picture. The compositor
// paints the stream's first picture when the stream starts, and now and then that paint comes
// before the stream's buffers: no picture follows until the screen changes. A new connection
// asks for that paint again.
constexpr Duration kFirstPictureWait = std::chrono::milliseconds(700);
constexpr int kConnectAttempts = 3;
// How long the compositor may owe a picture (see OwedPicture) before the grabber asks for one
// again with a new connection. Its own late recordings mostly come within a few hundred ms, and
// a new connection costs one picture or more; a reader of previews beside it is kept waiting.
constexpr Duration kOwedPictureWait = std::chrono::seconds(1);
constexpr Duration kThumbnailWait = std::chrono::milliseconds(500);
constexpr int kThumbnailAttempts = 2;

Result<std::unique_ptr<PipeWireStream>, CaptureError> connect_stream(uint32_t node, Duration wait, int attempts) {
  auto connected = PipeWireStream::connect(node, wait);
  for (int i = 1; i < attempts && !connected; ++i) connected = PipeWireStream::connect(node, wait);
  return connected;
}
// A thumbnail is read in bands of rows; they all come from one picture of the stream.
constexpr Duration kThumbnailPictureKept = std::chrono::milliseconds(500);

class MutterGrabber final : public ScreenGrabber {
 public:
  MutterGrabber(std::shared_ptr<MutterSession> session, std::optional<uint32_t> id)
      : session_(std::move(session)), id_(id) {}

  Result<Start, CaptureError> start() override {
    release();
    if (!session_->alive()) return err(CaptureError::failed("remote desktop session closed"));
    auto stream = session_->stream_for(id_);
    if (!stream) return Start::Unavailable;
    if (!connect_with_picture(stream->node_id)) {
      release();
      return Start::Unavailable;
    }
    node_ = stream->node_id;
    display_ = stream->display;
    size_ = stream_->size();
    fresh_ = true;
    return Start::Started;
  }

  bool started() const override { return stream_ != nullptr; }

  void release() override {
    stream_.reset();
    pixels_.clear();
  }

  std::pair<uint32_t, uint32_t> size() const override { return size_; }

  Result<Acquired, CaptureError> acquire(Duration timeout, PointerTracker& pointer, bool stop_early) override {
    if (!stream_) return Acquired{Acquired::Kind::Lost, false, std::nullopt};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Acquired result;
    bool changed = false;
    for (;;) {
      if (!stream_->running() || stream_->size() != size_) return lost();
      bool pointer_moved = false;
      if (fresh_) {
        // The picture read by start() is shown first.
        fresh_ = false;
        result.new_picture = true;
        result.changed.reset();
        changed = true;
      } else {
        StreamPointer now;
        auto taken = stream_->take(pixels_, now);
        if (taken.picture) {
          if (pixels_.size() < size_t(size_.first) * size_.second * 4) return lost();
          if (!result.new_picture) result.changed = std::move(taken.changed);
          else if (!taken.changed || !result.changed) result.changed.reset();
          else result.changed->insert(result.changed->end(), taken.changed->begin(), taken.changed->end());
          result.new_picture = true;
          changed = true;
        }
        if (taken.pointer_changed) {
          pointer_ = now;
          pointer_dirty_ = true;
        }
      }
      if (pointer_dirty_) {
        pointer_dirty_ = false;
        const int32_t was_x = pointer.x(), was_y = pointer.y();
        const bool was_visible = pointer.visible();
        bool counted = pointer.update_shape(pointer_.shape);
        const CursorImageRef& shape = pointer.shape();
        const int32_t hx = shape ? int32_t(shape->hot_x) : 0, hy = shape ? int32_t(shape->hot_y) : 0;
        const bool visible = pointer_.visible && inside(pointer_.x, pointer_.y);
        counted = pointer.update_position(pointer_.x - hx, pointer_.y - hy, visible) || counted;
        changed = changed || counted;
        pointer_moved = pointer.x() != was_x || pointer.y() != was_y || pointer.visible() != was_visible;
      }
      const bool local_move = pointer.local_cursor() && pointer_moved;
      if (changed || stop_early || local_move) break;
      const auto now = std::chrono::steady_clock::now();
      auto wake_at = deadline;
      if (const auto owed = stream_->picture_owed_since()) {
        if (now - *owed >= kOwedPictureWait) {
          if (!ask_again()) return lost();
          result.new_picture = true;
          result.changed.reset();
          changed = true;
          continue;
        }
        wake_at = std::min(wake_at, *owed + kOwedPictureWait);
      }
      if (now >= deadline) break;
      pollfd fds[2] = {{stream_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count());
      if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, ms) > 0 && wake_fd_ >= 0 && (fds[1].revents & POLLIN)) break;
    }
    result.kind = changed ? Acquired::Kind::Changed : Acquired::Kind::NothingNew;
    return result;
  }

  BgraView image() override {
    return BgraView{pixels_.data(), size_.first, size_.second, size_t(size_.first) * 4};
  }

  std::optional<bool> pointer_visible_now() override {
    if (!stream_) return std::nullopt;
    return pointer_.visible && inside(pointer_.x, pointer_.y);
  }

  void set_wake(int fd) override { wake_fd_ = fd; }

 private:
  bool inside(int32_t x, int32_t y) const {
    return x >= 0 && y >= 0 && uint32_t(x) < size_.first && uint32_t(y) < size_.second;
  }

  // Connects to the node's stream and takes the first picture the compositor paints for it,
  // which replaces the one held, with the pointer. It paints none for a second connection beside
  // the first, so the first goes before. False when no picture comes.
  bool connect_with_picture(uint32_t node) {
    stream_.reset();
    auto connected = connect_stream(node, kFirstPictureWait, kConnectAttempts);
    if (!connected) return false;
    stream_ = std::move(connected).value();
    const auto [width, height] = stream_->size();
    std::vector<uint8_t> pixels;
    StreamPointer pointer;
    if (!stream_->take(pixels, pointer).picture || pixels.size() < size_t(width) * height * 4) return false;
    pixels_.swap(pixels);
    pointer_ = pointer;
    pointer_dirty_ = true;
    return true;
  }

  // A new connection for a picture the compositor owes; false when none comes or its size differs.
  bool ask_again() { return connect_with_picture(node_) && stream_->size() == size_; }

  Acquired lost() {
    release();
    return Acquired{Acquired::Kind::Lost, false, std::nullopt};
  }

  std::shared_ptr<MutterSession> session_;
  std::optional<uint32_t> id_;
  std::unique_ptr<PipeWireStream> stream_;
  uint32_t node_ = 0;
  DisplayInfo display_;
  std::pair<uint32_t, uint32_t> size_{0, 0};
  std::vector<uint8_t> pixels_;
  StreamPointer pointer_;
  bool pointer_dirty_ = false;
  bool fresh_ = false;
  int wake_fd_ = -1;
};

class MutterScreenCapture final : public ScreenCapture {
 public:
  MutterScreenCapture(std::shared_ptr<MutterSession> session, uint32_t id, std::unique_ptr<FrameSource> source,
                      std::unique_ptr<PowerRequest> power)
      : session_(std::move(session)), id_(id), power_(std::move(power)), source_(std::move(source)) {}

  FrameSource& frame_source() override { return *source_; }
  std::vector<DisplayInfo> list_displays() override { return session_->displays(); }
  std::optional<uint32_t> captured_display_id() const override { return id_; }
  bool av1_supported() const override { return false; }
  void set_av1(uint8_t av1) override { av1_ = av1; }
  uint8_t av1() const override { return av1_; }

 private:
  std::shared_ptr<MutterSession> session_;
  uint32_t id_;
  std::unique_ptr<PowerRequest> power_;
  std::unique_ptr<FrameSource> source_;
  uint8_t av1_ = 0;
};

class MutterCaptureFactory final : public CaptureFactory {
 public:
  explicit MutterCaptureFactory(MutterCaptureOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<ScreenCapture>, std::string> open_screen_capture(std::optional<uint32_t> display_id) override {
    auto stream = options_.session->stream_for(display_id);
    if (!stream) return err(CaptureError::no_display().text());
    auto grabber = mutter_screen_grabber(options_.session, stream->display.id);
    auto lock = options_.make_lock ? options_.make_lock() : mutter_session_lock(options_.session);
    auto source = start_frame_source(std::move(grabber), std::move(lock), options_.clock);
    if (!source) return err(source.error().text());
    auto power = options_.power ? options_.power->system_required(kPowerRequestReason) : nullptr;
    std::unique_ptr<ScreenCapture> capture = std::make_unique<MutterScreenCapture>(
        options_.session, stream->display.id, std::move(source).value(), std::move(power));
    return capture;
  }

 private:
  MutterCaptureOptions options_;
};

// The rectangle asked for, cut from a fresh picture of the stream that shows it.
class StreamRectReader {
 public:
  explicit StreamRectReader(std::shared_ptr<MutterSession> session) : session_(std::move(session)) {}

  std::optional<std::vector<uint8_t>> operator()(const DisplayInfo& rect) {
    const auto now = std::chrono::steady_clock::now();
    const MutterSession::Stream* found = nullptr;
    auto streams = session_->streams();
    for (const auto& s : streams) {
      const auto& d = s.display;
      if (rect.left >= d.left && rect.top >= d.top && int64_t(rect.left) + rect.width <= int64_t(d.left) + d.width &&
          int64_t(rect.top) + rect.height <= int64_t(d.top) + d.height) {
        found = &s;
        break;
      }
    }
    if (!found) return std::nullopt;
    if (!(picture_display_ == found->display) || now - picture_at_ > kThumbnailPictureKept) {
      picture_.clear();
      auto stream = connect_stream(found->node_id, kThumbnailWait, kThumbnailAttempts);
      if (!stream) return std::nullopt;
      StreamPointer pointer;
      if (!stream.value()->take(picture_, pointer).picture) return std::nullopt;
      picture_size_ = stream.value()->size();
      picture_display_ = found->display;
      picture_at_ = now;
    }
    const auto [pw, ph] = picture_size_;
    if (pw != found->display.width || ph != found->display.height || picture_.size() < size_t(pw) * ph * 4)
      return std::nullopt;
    const uint32_t x0 = uint32_t(rect.left - found->display.left), y0 = uint32_t(rect.top - found->display.top);
    std::vector<uint8_t> out(size_t(rect.width) * rect.height * 4);
    for (uint32_t y = 0; y < rect.height; ++y)
      std::memcpy(&out[size_t(y) * rect.width * 4], &picture_[(size_t(y0 + y) * pw + x0) * 4], size_t(rect.width) * 4);
    return out;
  }

 private:
  std::shared_ptr<MutterSession> session_;
  std::vector<uint8_t> picture_;
  std::pair<uint32_t, uint32_t> picture_size_{0, 0};
  DisplayInfo picture_display_;
  std::chrono::steady_clock::time_point picture_at_{};
};

class MutterThumbnailFactory final : public ThumbnailSourceFactory {
 public:
  explicit MutterThumbnailFactory(std::shared_ptr<MutterSession> session) : session_(std::move(session)) {}
  std::unique_ptr<ThumbnailSource> make_thumbnail_source() override {
    auto reader = std::make_shared<StreamRectReader>(session_);
    return thumbnail_source_over([reader](const DisplayInfo& d) { return (*reader)(d); },
                                 mutter_session_lock(session_));
  }

 private:
  std::shared_ptr<MutterSession> session_;
};

}  // namespace

std::unique_ptr<CaptureFactory> mutter_capture_factory(MutterCaptureOptions options) {
  return std::make_unique<MutterCaptureFactory>(std::move(options));
}

std::unique_ptr<ScreenGrabber> mutter_screen_grabber(std::shared_ptr<MutterSession> session,
                                                     std::optional<uint32_t> display_id) {
  return std::make_unique<MutterGrabber>(std::move(session), display_id);
}

std::unique_ptr<ThumbnailSourceFactory> mutter_thumbnail_factory(std::shared_ptr<MutterSession> session) {
  return std::make_unique<MutterThumbnailFactory>(std::move(session));
}

}  // namespace vq::media
