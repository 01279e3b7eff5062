/*
 * Turns a screen grabber's pictures into NV12 frames with the pointer drawn in, one next_frame
 * call at a time. Each call checks the session lock, starts the grabber if it is stopped, acquires
 * changes, and composes a frame when something visible changed. Between frames it collects the
 * changed rectangles, so compose can often copy the last frame and convert just those. Changes of
 * source size, scale or lock state discard that history and force a whole conversion.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include "vq-capture/nv12_converter.hpp"
#include "vq-capture/screen_grabber.hpp"

namespace vq::media {

namespace {

using std::chrono::milliseconds;

// Caps the sleep while locked or unavailable, so a call with a long timeout returns early and the
// next one looks again.
constexpr Duration kLongestPause = milliseconds(250);
constexpr Duration kRetryInterval = milliseconds(250);
// Parts are converted alone while they cover at most 1/kPartialShareOf of the picture and
// are no more than kMostChangedParts.
constexpr uint64_t kPartialShareOf = 2;
constexpr size_t kMostChangedParts = 256;

uint32_t scaled_side(uint32_t side, uint32_t num, uint32_t den) {
  // Widened so the product cannot wrap, then rounded down to even because NV12 shares one chroma
  // sample between two columns and two rows: 1366 at 1/2 is 683, giving 682.
  return uint32_t(uint64_t(side) * num / den) & ~1u;
}

class GrabbingFrameSource final : public FrameSource {
 public:
  GrabbingFrameSource(std::unique_ptr<ScreenGrabber> grabber, std::unique_ptr<SessionLock> lock,
                      std::shared_ptr<Clock> clock)
      : grabber_(std::move(grabber)),
        lock_(std::move(lock)),
        clock_(std::move(clock)),
        next_retry_(clock_->now()) {}

  // Establishes access once at creation: an error is the caller's; "not now" retries later.
  Result<void, CaptureError> begin() {
    // Set before start(), so that if access is unavailable now, next_frame waits out the interval
    // before trying again.
    next_retry_ = clock_->now() + kRetryInterval;
    auto started = grabber_->start();
    if (!started) return err(std::move(started).error());
    if (started.value() == ScreenGrabber::Start::Started) {
      auto [w, h] = grabber_->size();
      auto fitted = fit_source_size(w, h);
      if (!fitted) {
        grabber_->release();
        return fitted;
      }
    }
    return {};
  }

  std::pair<uint32_t, uint32_t> output_size() const override {
    return {scaled_side(source_w_, num_, den_), scaled_side(source_h_, num_, den_)};
  }

  std::pair<uint32_t, uint32_t> scaled_size(uint32_t num, uint32_t den) const override {
    num = num ? num : 1;
    den = den ? den : 1;
    return {scaled_side(source_w_, num, den), scaled_side(source_h_, num, den)};
  }

  FrameOutcome next_frame(Duration timeout) override {
    if (timeout < Duration::zero()) timeout = Duration::zero();
    if (is_session_locked(*lock_)) {
      // Nothing read before the lock may be shown after it: the grabber is released and has_image_
      // cleared, so a new picture must arrive before the next frame. The retry time is set to now
      // so capture can resume as soon as the session is unlocked.
      grabber_->release();
      forget_last_frame();
      has_image_ = false;
      next_retry_ = clock_->now();
      pause(timeout);
      return NoFrame{NoFrameReason::Locked};
    }
    if (!grabber_->started()) {
      const Instant now = clock_->now();
      if (now < next_retry_) {
        // Sleeps no longer than the caller allows or the retry needs: with a timeout of 1000 ms
        // and 100 ms left, it sleeps 100 ms and leaves the attempt to the next call.
        clock_->sleep_for(std::min<Duration>(timeout, next_retry_ - now));
        return NoFrame{NoFrameReason::Unavailable};
      }
      next_retry_ = now + kRetryInterval;
      auto started = grabber_->start();
      if (!started) return std::move(started).error();
      if (started.value() == ScreenGrabber::Start::Unavailable) {
        pause(timeout);
        return NoFrame{NoFrameReason::Unavailable};
      }
      auto [w, h] = grabber_->size();
      auto fitted = fit_source_size(w, h);
      if (!fitted) {
        grabber_->release();
        return std::move(fitted).error();
      }
    }
    // recompose_ is passed along because a frame is then due even if the screen does not change.
    auto acquired = grabber_->acquire(timeout, pointer_, recompose_);
    if (!acquired) return std::move(acquired).error();
    const auto kind = acquired.value().kind;
    if (kind == ScreenGrabber::Acquired::Kind::Lost) {
      forget_last_frame();
      next_retry_ = clock_->now();
      return NoFrame{NoFrameReason::Unavailable};
    }
    if (acquired.value().new_picture) {
      // Recorded even when no frame follows at once, so the time and changed parts of several
      // reads add up until compose takes them.
      has_image_ = true;
      read_time_ += acquired.value().read_time;
      note_changed(acquired.value().changed);
    }
    // A pointer change alone also leads here and is composed over the picture already held;
    // without has_image_ there would be nothing to draw it on.
    if ((kind == ScreenGrabber::Acquired::Kind::Changed || recompose_) && has_image_) {
      // The session may have locked while acquire was waiting, so it is checked again before a
      // picture leaves this class.
      if (is_session_locked(*lock_)) {
        grabber_->release();
        forget_last_frame();
        has_image_ = false;
        next_retry_ = clock_->now();
        clock_->sleep_for(Duration::zero());
        return NoFrame{NoFrameReason::Locked};
      }
      recompose_ = false;
      auto frame = compose();
      if (!frame) return std::move(frame).error();
      return std::move(frame).value();
    }
    return Unchanged{};
  }

  Result<void, CaptureError> set_scale(uint32_t num, uint32_t den) override {
    num = num ? num : 1;
    den = den ? den : 1;
    if (num == num_ && den == den_) return {};
    // Before the first size is known only the ratio is stored, and fit_source_size builds the
    // converter later.
    if (source_w_ != 0) {
      auto conv = Nv12Converter::create(source_w_, source_h_, scaled_side(source_w_, num, den),
                                        scaled_side(source_h_, num, den));
      // Returning before any member is touched keeps the old scale and converter in use after a
      // failure.
      if (!conv) return err(std::move(conv).error());
      converter_ = std::move(conv).value();
      pool_.clear();
      forget_last_frame();
      recompose_ = true;
    }
    num_ = num;
    den_ = den;
    return {};
  }

  void set_local_cursor(bool local) override {
    if (pointer_.set_local_cursor(local)) recompose_ = true;
  }

  CursorState cursor_state() override {
    std::optional<bool> visible;
    // A running grabber is asked for the current visibility, which may be newer than the last
    // acquire; otherwise the tracker's stored value stands.
    if (grabber_->started()) visible = grabber_->pointer_visible_now();
    return pointer_.state(visible);
  }

  void set_wake(int fd) override { grabber_->set_wake(fd); }

 private:
  void pause(Duration timeout) { clock_->sleep_for(std::min(timeout, kLongestPause)); }

  // Adds what a read changed to what changed since the last frame (none: anything).
  void note_changed(const std::optional<std::vector<PixelRect>>& parts) {
    // Once the changes are unknown they stay unknown until compose starts a new list; adding parts
    // here would make an incomplete list look complete.
    if (!changed_) return;
    // With 250 parts held, 10 more would pass 256, so the list is given up and the next frame
    // converted whole.
    if (!parts || changed_->size() + parts->size() > kMostChangedParts) {
      changed_.reset();
      return;
    }
    changed_->insert(changed_->end(), parts->begin(), parts->end());
  }

  // The next frame is converted whole.
  void forget_last_frame() {
    last_.reset();
    changed_.reset();
  }

  // The parts of the picture to convert for the next frame, when they are few enough that
  // converting them into a copy of the last frame is cheaper than converting the whole: what
  // the reads changed and where the pointer was drawn then and is drawn now.
  std::optional<std::vector<PixelRect>> parts_to_convert(const PixelRect& drawn, uint32_t ow, uint32_t oh) const {
    // Copying the last frame works only at the same output size, and input must equal output, so
    // scaled pictures are converted whole.
    if (!last_ || !changed_ || last_->width != ow || last_->height != oh || converter_->in_width() != ow ||
        converter_->in_height() != oh)
      return std::nullopt;
    std::vector<PixelRect> parts = *changed_;
    // The old pointer place is included so that a pointer that moved or vanished is erased from
    // the copied frame.
    parts.push_back(last_drawn_);
    parts.push_back(drawn);
    uint64_t area = 0;
    for (const PixelRect& p : parts) {
      const PixelRect r = converter_->conversion_reach(p);
      // Overlapping parts are counted twice, which can only tip the choice towards a whole
      // conversion. At 1920x1080 the sum may reach 1036800 pixels, half of 2073600.
      area += uint64_t(r.x1 - r.x0) * (r.y1 - r.y0);
    }
    if (area * kPartialShareOf > uint64_t(ow) * oh) return std::nullopt;
    return parts;
  }

  Result<void, CaptureError> fit_source_size(uint32_t w, uint32_t h) {
    if (converter_ && w == source_w_ && h == source_h_) return {};
    // Created first, so a failure leaves the previous size and converter in place. The pool is
    // emptied afterwards because buffers of the old size would keep occupying its slots.
    auto conv = Nv12Converter::create(w, h, scaled_side(w, num_, den_), scaled_side(h, num_, den_));
    if (!conv) return err(std::move(conv).error());
    converter_ = std::move(conv).value();
    source_w_ = w;
    source_h_ = h;
    pool_.clear();
    forget_last_frame();
    has_image_ = false;
    return {};
  }

  Result<CapturedFrame, CaptureError> compose() {
    if (!converter_ || !grabber_->started()) return err(CaptureError::failed("compose"));
    BgraView image = grabber_->image();
    if (image.width != source_w_ || image.height != source_h_ || !image.data)
      return err(CaptureError::failed("compose"));
    const Instant started = clock_->now();
    const auto [ow, oh] = output_size();
    // last_ still holds the previous frame, so the pool cannot return that same buffer and the
    // copy below never overlaps.
    CpuFrameRef out = pool_.take(ow, oh);

    // The pointer is drawn into the picture for the conversion and taken out again after,
    // so the captured picture itself stays as read.
    PixelRect drawn;
    const CursorImageRef& shape = pointer_.shape();
    if (!pointer_.local_cursor() && pointer_.visible() && shape) drawn = pointer_rect(*shape, pointer_.x(), pointer_.y(), source_w_, source_h_);
    // Must be worked out before last_, last_drawn_ and changed_ are replaced below, as it compares
    // against the previous frame.
    const auto parts = parts_to_convert(drawn, ow, oh);
    if (!drawn.empty()) {
      const size_t row_bytes = size_t(drawn.x1 - drawn.x0) * 4;
      // Holds just the covered rows, packed without the picture's stride: a 32x32 pointer fully on
      // screen needs 4096 bytes.
      saved_.resize(row_bytes * (drawn.y1 - drawn.y0));
      for (uint32_t y = drawn.y0; y < drawn.y1; ++y)
        std::memcpy(&saved_[row_bytes * (y - drawn.y0)],
                    image.data + y * image.stride + size_t(drawn.x0) * 4, row_bytes);
      blend_pointer(image, *shape, pointer_.x(), pointer_.y());
    }
    if (parts) {
      std::memcpy(out->pixels.data(), last_->pixels.data(), out->pixels.size());
      converter_->convert_rects(image.data, image.stride, *parts, *out);
    } else {
      converter_->convert(image.data, image.stride, *out);
    }
    last_ = out;
    last_drawn_ = drawn;
    // An empty list, unlike none, means that nothing has changed since last_.
    changed_.emplace();
    // The picture must be restored because later frames may be composed from it without a new
    // read; a pointer left in it would show up as a trail.
    if (!drawn.empty()) {
      const size_t row_bytes = size_t(drawn.x1 - drawn.x0) * 4;
      for (uint32_t y = drawn.y0; y < drawn.y1; ++y)
        std::memcpy(image.data + y * image.stride + size_t(drawn.x0) * 4,
                    &saved_[row_bytes * (y - drawn.y0)], row_bytes);
    }
    const Instant done = clock_->now();
    // Counts reading and composing but not the time spent waiting for a change.
    const Duration work = read_time_ + (done - started);
    read_time_ = Duration::zero();
    return CapturedFrame{out, done, ow, oh, work};
  }

  std::unique_ptr<ScreenGrabber> grabber_;
  std::unique_ptr<SessionLock> lock_;
  std::shared_ptr<Clock> clock_;
  PointerTracker pointer_;
  std::optional<Nv12Converter> converter_;
  Nv12Pool pool_;
  std::vector<uint8_t> saved_;
  // The last frame made, the pointer's place in it, and the parts of the picture read since
  // that may differ from what it shows (none: any part).
  CpuFrameRef last_;
  PixelRect last_drawn_;
  std::optional<std::vector<PixelRect>> changed_;
  // Initialised from clock_, so it must stay declared after it.
  Instant next_retry_;
  // Time spent reading pictures since the last frame was made.
  Duration read_time_{};
  uint32_t num_ = 1, den_ = 1;
  uint32_t source_w_ = 0, source_h_ = 0;
  bool recompose_ = false;
  bool has_image_ = false;
};

}  // namespace

// All three arguments must be non-null. A start error is returned here, whereas a grabber that is
// merely unavailable still yields a source, which retries in next_frame.
Result<std::unique_ptr<FrameSource>, CaptureError> start_frame_source(
    std::unique_ptr<ScreenGrabber> grabber, std::unique_ptr<SessionLock> lock,
    std::shared_ptr<Clock> clock) {
  auto source = std::make_unique<GrabbingFrameSource>(std::move(grabber), std::move(lock),
                                                      std::move(clock));
  VQ_TRY(source->begin());
  std::unique_ptr<FrameSource> out = std::move(source);
  return out;
}

}  // namespace vq::media
