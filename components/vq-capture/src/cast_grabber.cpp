#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "cast_stream.hpp"

namespace vq::media {

namespace {

using std::chrono::milliseconds;

// How long a newly connected stream may take to deliver its first picture. The compositor
// paints the stream's first picture when the stream starts, and now and then that paint comes
// before the stream's buffers: no picture follows until the screen changes. A new connection
// asks for that paint again; on a busy computer the paint may take longer, so each attempt
// waits longer than the one before.
constexpr Duration kFirstPictureWait[] = {milliseconds(700), milliseconds(1000), milliseconds(1500)};
// How long the compositor may owe a picture (see OwedPicture) before the grabber asks for one
// again with a new connection. Its own late recordings mostly come within a few hundred ms, and
// a new connection costs one picture or more; a reader of previews beside it is kept waiting.
constexpr Duration kOwedPictureWait = std::chrono::seconds(1);
// How long connections may keep failing to give a picture before start() reports the capture
// as failed (it keeps trying when called again).
constexpr Duration kGiveUpAfter = std::chrono::seconds(5);

std::atomic<uint64_t> g_recoveries{0};

class CastGrabber final : public ScreenGrabber {
 public:
  CastGrabber(std::unique_ptr<CastLink> link, std::shared_ptr<Clock> clock,
              std::function<void(const std::string&)> log)
      : link_(std::move(link)), clock_(std::move(clock)), log_(std::move(log)) {}

  Result<Start, CaptureError> start() override {
    release();
    if (!link_->alive()) return err(CaptureError::failed("remote desktop session closed"));
    auto node = link_->node();
    if (!node) return Start::Unavailable;
    if (!connect_with_picture(node->node_id)) {
      release();
      return no_picture();
    }
    if (recovering_) {
      recovering_ = false;
      note_recovery("its stream stopped or gave no picture when asked again");
    }
    node_ = node->node_id;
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
    const auto deadline = clock_->now() + timeout;
    Acquired result;
    bool changed = false;
    for (;;) {
      if (!stream_->running()) {
        recovering_ = true;
        return lost();
      }
      if (stream_->size() != size_) return lost();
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
      const auto now = clock_->now();
      auto wake_at = deadline;
      if (const auto owed = stream_->picture_owed_since()) {
        if (now - *owed >= kOwedPictureWait) {
          // The screen changed (the compositor recorded it) and no picture of it came: a new
          // connection gets one.
          if (!ask_again()) {
            recovering_ = true;
            return lost();
          }
          note_recovery("it sent no picture for 1 s after a recording without one");
          result.new_picture = true;
          result.changed.reset();
          changed = true;
          continue;
        }
        wake_at = std::min(wake_at, *owed + kOwedPictureWait);
      }
      if (now >= deadline) break;
      pollfd fds[2] = {{stream_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ms = int(std::chrono::ceil<milliseconds>(wake_at - now).count());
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
    const Instant began = clock_->now();
    stream_.reset();
    for (const Duration wait : kFirstPictureWait) {
      auto connected = link_->connect(node, wait);
      if (!connected) continue;
      auto stream = std::move(connected).value();
      const auto [width, height] = stream->size();
      std::vector<uint8_t> pixels;
      StreamPointer pointer;
      if (!stream->take(pixels, pointer).picture || pixels.size() < size_t(width) * height * 4) continue;
      stream_ = std::move(stream);
      pixels_.swap(pixels);
      pointer_ = pointer;
      pointer_dirty_ = true;
      failing_since_.reset();
      return true;
    }
    if (!failing_since_) failing_since_ = began;
    return false;
  }

  // A new connection for a picture the compositor owes; false when none comes or its size differs.
  bool ask_again() { return connect_with_picture(node_) && stream_->size() == size_; }

  // No connection gave a picture: "not now" at first, an error once that has lasted.
  Result<Start, CaptureError> no_picture() {
    if (failing_since_ && clock_->now() - *failing_since_ >= kGiveUpAfter) {
      if (log_) log_("velmarquin: the screen cast has sent no picture for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *failing_since_).count()) +
                     " s; the capture failed");
      return err(CaptureError::failed("screen cast picture"));
    }
    return Start::Unavailable;
  }

  void note_recovery(const char* why) {
    const uint64_t n = ++g_recoveries;
    if (log_) log_("velmarquin: the screen cast connected again: " + std::string(why) + " (recovery " + std::to_string(n) + ")");
  }

  Acquired lost() {
    release();
    return Acquired{Acquired::Kind::Lost, false, std::nullopt};
  }

  std::unique_ptr<CastLink> link_;
  std::shared_ptr<Clock> clock_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<CastStream> stream_;
  uint32_t node_ = 0;
  std::pair<uint32_t, uint32_t> size_{0, 0};
  std::vector<uint8_t> pixels_;
  StreamPointer pointer_;
  bool pointer_dirty_ = false;
  bool fresh_ = false;
  // The last recovery lost the stream: the next start that gets a picture completes it.
  bool recovering_ = false;
  // Since when no connection gave a picture; none: the last one did.
  std::optional<Instant> failing_since_;
  int wake_fd_ = -1;
};

}  // namespace

uint64_t cast_stream_recoveries() { return g_recoveries.load(); }

std::unique_ptr<ScreenGrabber> cast_grabber(std::unique_ptr<CastLink> link, std::shared_ptr<Clock> clock,
                                            std::function<void(const std::string&)> log) {
  return std::make_unique<CastGrabber>(std::move(link), std::move(clock), std::move(log));
}

}  // namespace vq::media
