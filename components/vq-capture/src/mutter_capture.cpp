#include "vq-capture/mutter_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "cast_stream.hpp"
#include "pipewire_stream.hpp"

namespace vq::media {

namespace {

constexpr Duration kThumbnailWait = std::chrono::milliseconds(500);
constexpr int kThumbnailAttempts = 2;

Result<std::unique_ptr<PipeWireStream>, CaptureError> connect_stream(uint32_t node, Duration wait, int attempts) {
  auto connected = PipeWireStream::connect(node, wait);
  for (int i = 1; i < attempts && !connected; ++i) connected = PipeWireStream::connect(node, wait);
  return connected;
}
// A thumbnail is read in bands of rows; they all come from one picture of the stream.
constexpr Duration kThumbnailPictureKept = std::chrono::milliseconds(500);

// Who reads each screen-cast node of this process. The compositor paints a first picture for a
// node's first consumer only: one that connects beside another gets none until the screen
// changes. So a display's capture keeps previews off its node, and waits for a preview that
// holds the node to end before it connects; otherwise each can keep the other from its picture.
class NodeUse {
 public:
  static NodeUse& of_process() {
    static NodeUse use;
    return use;
  }
  // A capture holds `node` until drop(); waits at most `wait` for a preview on it to end.
  void hold(uint32_t node, Duration wait) {
    std::unique_lock lock(mutex_);
    ++held_[node];
    ended_.wait_for(lock, wait, [&] { return !previewing_.count(node); });
  }
  void drop(uint32_t node) {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(node); it != held_.end() && --it->second == 0) held_.erase(it);
  }
  // False while a capture holds the node or another preview reads it.
  bool begin_preview(uint32_t node) {
    std::lock_guard lock(mutex_);
    if (held_.count(node) || previewing_.count(node)) return false;
    previewing_.insert(node);
    return true;
  }
  void end_preview(uint32_t node) {
    std::lock_guard lock(mutex_);
    previewing_.erase(node);
    ended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<uint32_t, int> held_;
  std::set<uint32_t> previewing_;
};

// Longer than a preview's connections take (kThumbnailAttempts of kThumbnailWait).
constexpr Duration kPreviewEndWait = std::chrono::milliseconds(1500);

// A capture's stream, holding its node while it lives.
class HeldStream final : public CastStream {
 public:
  HeldStream(std::unique_ptr<PipeWireStream> stream, uint32_t node) : stream_(std::move(stream)), node_(node) {}
  ~HeldStream() override {
    stream_.reset();
    NodeUse::of_process().drop(node_);
  }
  int fd() const override { return stream_->fd(); }
  std::pair<uint32_t, uint32_t> size() const override { return stream_->size(); }
  bool running() const override { return stream_->running(); }
  StreamTaken take(std::vector<uint8_t>& into, StreamPointer& pointer) override { return stream_->take(into, pointer); }
  std::optional<Instant> picture_owed_since() const override { return stream_->picture_owed_since(); }

 private:
  std::unique_ptr<PipeWireStream> stream_;
  uint32_t node_;
};

// One display's stream in the compositor's remote-desktop session, over PipeWire.
class MutterCastLink final : public CastLink {
 public:
  MutterCastLink(std::shared_ptr<MutterSession> session, std::optional<uint32_t> id)
      : session_(std::move(session)), id_(id) {}
  bool alive() override { return session_->alive(); }
  std::optional<Node> node() override {
    auto stream = session_->stream_for(id_);
    if (!stream) return std::nullopt;
    return Node{stream->node_id, stream->display};
  }
  Result<std::unique_ptr<CastStream>, CaptureError> connect(uint32_t node_id, Duration wait) override {
    NodeUse::of_process().hold(node_id, kPreviewEndWait);
    auto connected = PipeWireStream::connect(node_id, wait);
    if (!connected) {
      NodeUse::of_process().drop(node_id);
      return err(std::move(connected).error());
    }
    std::unique_ptr<CastStream> stream = std::make_unique<HeldStream>(std::move(connected).value(), node_id);
    return stream;
  }

 private:
  std::shared_ptr<MutterSession> session_;
  std::optional<uint32_t> id_;
};

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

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
    auto grabber = cast_grabber(std::make_unique<MutterCastLink>(options_.session, stream->display.id), options_.clock,
                                log_line);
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
      // A node a capture reads gives a second reader no picture, and the capture none while a
      // preview reads it first: its preview waits.
      if (!NodeUse::of_process().begin_preview(found->node_id)) return std::nullopt;
      auto stream = connect_stream(found->node_id, kThumbnailWait, kThumbnailAttempts);
      NodeUse::of_process().end_preview(found->node_id);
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
  return cast_grabber(std::make_unique<MutterCastLink>(std::move(session), display_id), system_clock(), log_line);
}

std::unique_ptr<ThumbnailSourceFactory> mutter_thumbnail_factory(std::shared_ptr<MutterSession> session) {
  return std::make_unique<MutterThumbnailFactory>(std::move(session));
}

}  // namespace vq::media
