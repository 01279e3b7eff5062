/*
 * Receives the video of one screen-cast node and holds the newest picture, its damage and the
 * pointer until a consumer takes them. connect() starts a PipeWire loop thread, negotiates a
 * format and waits for a first picture. From then on the callbacks on that thread fill the state
 * in Impl under its mutex and write to an eventfd, and the consumer polls fd() and calls take() to
 * collect and reset what has gathered. Calls into PipeWire from outside the loop thread need the
 * loop's lock, which is separate from that mutex.
 */
#include "pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vq::media {

namespace {

// Past this many changed rectangles a picture counts as changed everywhere.
constexpr size_t kMostDamageRects = 64;
// Room asked for in one buffer's damage metadata. The damage of several buffers adds up between
// two takes, so the total can pass this and has a limit of its own above.
constexpr size_t kDamageMetaRects = 16;
constexpr uint32_t kMaxCursorSide = 1024;

// Two headers, then four bytes a pixel: a 384x384 pointer needs 589824 bytes after the headers.
constexpr size_t cursor_meta_size(uint32_t w, uint32_t h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * h * 4;
}

void init_pipewire() {
  // connect() may run more than once, also from several threads; the flag lets one call initialise
  // while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The channel order of a cursor bitmap; none for formats we do not read.
std::optional<std::array<int, 4>> bgra_order(uint32_t format) {
  // Entry k is the byte of a source pixel that holds blue, green, red or alpha, in that order. For
  // RGBA, {2, 1, 0, 3} fetches blue from byte 2 and red from byte 0.
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRA: return std::array<int, 4>{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_RGBA: return std::array<int, 4>{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB: return std::array<int, 4>{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_ABGR: return std::array<int, 4>{1, 2, 3, 0};
    default: return std::nullopt;
  }
}

}  // namespace

bool buffer_has_picture(const spa_buffer& buffer) {
  if (buffer.n_datas < 1 || !buffer.datas) return false;
  const spa_data& d = buffer.datas[0];
  return d.data && d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
}

bool read_buffer_pointer(spa_buffer& buffer, StreamPointer& pointer) {
  bool changed = false;
  auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(&buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  // Without cursor metadata the last known pointer stays as it is.
  if (!c) return false;
  if (!spa_meta_cursor_is_valid(c)) {
    // The pointer is not over this monitor.
    changed = pointer.visible;
    // The shape is kept, so a pointer that comes back without a new bitmap shows again with the
    // old one.
    pointer.visible = false;
    return changed;
  }
  // An offset smaller than the header means that no bitmap came along: only the position is news
  // and the earlier shape stays.
  if (c->bitmap_offset >= sizeof(spa_meta_cursor)) {
    auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
    const auto order = bgra_order(bitmap->format);
    // The stride is compared as a signed number, so a negative one is refused too. The side limit
    // keeps width * 4 far from overflow. A bitmap in a format we do not read leaves the earlier
    // shape in place.
    if (bitmap->offset >= sizeof(spa_meta_bitmap) && order && bitmap->size.width > 0 &&
        bitmap->size.width <= kMaxCursorSide && bitmap->size.height > 0 && bitmap->size.height <= kMaxCursorSide &&
        bitmap->stride >= int32_t(bitmap->size.width * 4)) {
      auto shape = std::make_shared<CursorImage>();
      shape->width = bitmap->size.width;
      shape->height = bitmap->size.height;
      shape->pitch = shape->width * 4;
      // The hot spot is forced inside the picture: 40 in a shape 32 wide becomes 31.
      shape->hot_x = uint32_t(std::clamp<int32_t>(c->hotspot.x, 0, int32_t(shape->width) - 1));
      shape->hot_y = uint32_t(std::clamp<int32_t>(c->hotspot.y, 0, int32_t(shape->height) - 1));
      shape->kind = ShapeKind::Color;
      shape->pixels.resize(size_t(shape->pitch) * shape->height);
      const auto* src = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
      for (uint32_t y = 0; y < shape->height; ++y) {
        const uint8_t* row = src + size_t(y) * size_t(bitmap->stride);
        uint8_t* out = &shape->pixels[size_t(y) * shape->pitch];
        for (uint32_t x = 0; x < shape->width; ++x) {
          const uint8_t* p = row + x * 4;
          const uint32_t a = p[(*order)[3]];
          // The compositor's cursor pictures are premultiplied; ours carry straight alpha.
          for (int k = 0; k < 3; ++k) {
            // Divides the alpha back out, rounding to nearest: v = 64 at a = 128 gives (16320 +
            // 64) / 128 = 128. A colour larger than its alpha would pass 255 and is capped; alpha
            // 0 would divide by zero and gives black.
            const uint32_t v = p[(*order)[k]];
            out[x * 4 + k] = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
          }
          out[x * 4 + 3] = uint8_t(a);
        }
      }
      pointer.shape = std::move(shape);
      changed = true;
    } else if (bitmap->offset == 0 || bitmap->size.width == 0) {
      // An empty picture: the pointer is hidden.
      pointer.shape = nullptr;
      changed = true;
    }
  }
  // Visibility follows the shape, so a position that arrives before any bitmap does not show the
  // pointer.
  const bool visible = pointer.shape != nullptr;
  if (visible != pointer.visible || pointer.x != c->position.x || pointer.y != c->position.y) changed = true;
  pointer.visible = visible;
  pointer.x = c->position.x;
  pointer.y = c->position.y;
  return changed;
}

// Shared between the loop thread, which runs the callbacks, and the threads that call the public
// methods. It owns the PipeWire objects and the eventfd; connect() fills them in one by one, so a
// null or -1 marks what was not reached.
struct PipeWireStream::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  int event = -1;

  std::mutex mutex;  // what on_process hands over
  std::condition_variable first;
  uint32_t width = 0, height = 0;  // negotiated
  uint32_t format = 0;
  std::vector<uint8_t> pending;  // the newest picture, tight rows
  bool have_pending = false;
  bool whole = true;  // the pending picture may differ anywhere
  std::vector<PixelRect> damage;
  StreamPointer pointer;
  // Stays set across buffers until take() reports it, so a move is not lost when a later buffer
  // brings no pointer news.
  bool pointer_changed = false;
  OwedPicture owed;
  bool failed = false;
  bool got_picture = false;

  ~Impl() {
    // The thread stops first, so that it runs no callback while the objects go. Then each object
    // goes before the one it was made from, and the eventfd last, since on_state writes to it. The
    // loop lock must not be held here, or the stop could not finish.
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
    if (event >= 0) ::close(event);
  }

  void signal() {
    // The eventfd adds up what is written: three signals before a take() are cleared by its single
    // read.
    const uint64_t one = 1;
    (void)!::write(event, &one, sizeof one);
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      std::lock_guard lock(self->mutex);
      // Nothing sets this back, so running() stays false from here on. The condition variable
      // frees a connect() still waiting; the eventfd wakes a consumer that polls.
      self->failed = true;
      self->first.notify_all();
      self->signal();
    }
  }

  static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null param means the format was cleared; the last size stays.
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard lock(self->mutex);
      self->width = info.size.width;
      self->height = info.size.height;
      self->format = info.format;
      // Rectangles gathered so far refer to the former size, so the next picture counts as changed
      // everywhere.
      self->whole = true;
    }
    // The pods are built in this array and params points into it, so it must live until
    // pw_stream_update_params returns.
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    const spa_pod* params[4];
    // Only memory that can be read by plain copying is accepted, as on_process uses memcpy;
    // DMA-BUF is left out.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageMetaRects), int(sizeof(spa_meta_region)),
                                 int(sizeof(spa_meta_region) * kDamageMetaRects))));
    // The upper bound matches the largest side read_buffer_pointer accepts.
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursor_meta_size(384, 384)), int(cursor_meta_size(1, 1)),
                                 int(cursor_meta_size(kMaxCursorSide, kMaxCursorSide)))));
    pw_stream_update_params(self->stream, params, 4);
  }

  // The changed rectangles of one buffer; the mutex is held. None: the buffer says nothing.
  void read_damage(spa_buffer* buf) {
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
    // Once the whole picture counts as changed, further rectangles add nothing until take() resets
    // the flag.
    if (!meta || whole) {
      whole = true;
      return;
    }
    bool any = false;
    spa_meta_region* r;
    spa_meta_for_each(r, meta) {
      // An invalid region, one without width or height, ends the list before the room for it is
      // used up.
      if (!spa_meta_region_is_valid(r)) break;
      any = true;
      // Clips to the picture in 64 bits, so position plus size cannot overflow. A region at x =
      // -10 that is 50 wide becomes 0 to 40; the right and bottom edges are exclusive.
      const int64_t x0 = std::max<int64_t>(0, r->region.position.x), y0 = std::max<int64_t>(0, r->region.position.y);
      const int64_t x1 = std::min<int64_t>(width, int64_t(r->region.position.x) + r->region.size.width);
      const int64_t y1 = std::min<int64_t>(height, int64_t(r->region.position.y) + r->region.size.height);
      if (x1 > x0 && y1 > y0) damage.push_back({uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1)});
    }
    // Metadata without a single valid region says nothing about what changed, so everything
    // counts. A region clipped away entirely still counts as an answer.
    if (!any || damage.size() > kMostDamageRects) whole = true;
  }

  // Runs on the loop thread. It empties the queue first, then copies just the last buffer with a
  // picture, so a slow consumer skips pictures instead of falling behind.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* newest = nullptr;
    bool owed_now = false;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      // Only the newest picture counts, but every buffer's pointer and damage do.
      std::lock_guard lock(self->mutex);
      const bool pointer_news = read_buffer_pointer(*b->buffer, self->pointer);
      self->pointer_changed = self->pointer_changed || pointer_news;
      const bool has_picture = buffer_has_picture(*b->buffer);
      const bool owed_before = self->owed.since().has_value();
      self->owed.buffer(has_picture, pointer_news, std::chrono::steady_clock::now());
      // Notes the moment a debt begins, so that the consumer is woken once for it and can ask
      // picture_owed_since().
      owed_now = owed_now || (!owed_before && self->owed.since());
      if (has_picture) {
        self->read_damage(b->buffer);
        // The picture before is superseded; its buffer goes back at once so the compositor does
        // not run out of them.
        if (newest) pw_stream_queue_buffer(self->stream, newest);
        newest = b;
      } else {
        pw_stream_queue_buffer(self->stream, b);
      }
    }
    bool wake = false;
    {
      std::lock_guard lock(self->mutex);
      if (newest) {
        spa_data& d = newest->buffer->datas[0];
        const uint32_t w = self->width, h = self->height;
        const size_t row = size_t(w) * 4;
        // A chunk without a positive stride is read as tightly packed.
        const int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : int32_t(row);
        // The last row needs only its pixels, not a full stride. At 1366x768 with a stride of
        // 5504, that is 5504 * 767 + 5464 = 4227032 bytes. A buffer too small for this is handed
        // back uncopied, and an earlier pending picture stays.
        const size_t need = size_t(d.chunk->offset) + size_t(stride) * (h ? h - 1 : 0) + row;
        if (w > 0 && h > 0 && size_t(stride) >= row && need <= d.maxsize) {
          self->pending.resize(row * h);
          const auto* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
          // The copy drops the padding between rows. It runs under the mutex, so take() cannot
          // swap the vector away halfway.
          for (uint32_t y = 0; y < h; ++y) std::memcpy(&self->pending[row * y], src + size_t(stride) * y, row);
          self->have_pending = true;
          if (!self->got_picture) {
            self->got_picture = true;
            self->first.notify_all();
          }
        }
        // Only after the copy: once queued, the memory may be written again.
        pw_stream_queue_buffer(self->stream, newest);
      }
      wake = self->have_pending || self->pointer_changed || owed_now;
    }
    if (wake) self->signal();
  }
};

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
PipeWireStream::~PipeWireStream() = default;

// Blocks the caller for up to `wait`. Every early return drops impl, whose destructor takes down
// whatever exists by then.
Result<std::unique_ptr<PipeWireStream>, CaptureError> PipeWireStream::connect(uint32_t node_id, Duration wait) {
  init_pipewire();
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  self->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->event < 0) return err(CaptureError::failed("eventfd", uint32_t(errno)));
  self->loop = pw_thread_loop_new("vq-pipewire", nullptr);
  if (!self->loop) return err(CaptureError::failed("pw_thread_loop_new"));
  self->context = pw_context_new(pw_thread_loop_get_loop(self->loop), nullptr, 0);
  if (!self->context) return err(CaptureError::failed("pw_context_new"));
  if (pw_thread_loop_start(self->loop) < 0) return err(CaptureError::failed("pw_thread_loop_start"));
  // The loop thread runs from here on, so the core and the stream are set up under its lock.
  pw_thread_loop_lock(self->loop);
  self->core = pw_context_connect(self->context, nullptr, 0);
  if (!self->core) {
    // Unlocked before returning, because the destructor of impl stops the thread.
    pw_thread_loop_unlock(self->loop);
    return err(CaptureError::failed("pw_context_connect", uint32_t(errno)));
  }
  self->stream = pw_stream_new(self->core, "vq-capture",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!self->stream) {
    pw_thread_loop_unlock(self->loop);
    return err(CaptureError::failed("pw_stream_new"));
  }
  // The listener keeps a pointer to this table rather than a copy, so it has to outlive the
  // stream.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::on_state;
    e.param_changed = &Impl::on_param_changed;
    e.process = &Impl::on_process;
    return e;
  }();
  pw_stream_add_listener(self->stream, &self->stream_listener, &events, self);
  uint8_t buffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof(buffer));
  spa_rectangle def{1280, 800}, min{1, 1}, max{16384, 16384};
  spa_fraction rate{60, 1}, rate_min{0, 1}, rate_max{240, 1};
  const spa_pod* params[1];
  // The first of the three formats is the default and is then listed again as a choice. Both
  // choices have four bytes a pixel, as the row size in on_process assumes. The minimum rate of 0
  // admits streams of variable rate.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max)));
  const int r = pw_stream_connect(self->stream, PW_DIRECTION_INPUT, node_id,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  // Released before the wait: the callbacks need the loop to run, and holding its lock would keep
  // the first picture from arriving.
  pw_thread_loop_unlock(self->loop);
  if (r < 0) return err(CaptureError::failed("pw_stream_connect", uint32_t(-r)));
  {
    std::unique_lock lock(self->mutex);
    if (!self->first.wait_for(lock, wait, [self] { return self->got_picture || self->failed; }))
      return err(CaptureError::failed("first picture of the screen cast"));
    // A failure counts even if a picture arrived before it.
    if (self->failed) return err(CaptureError::failed("pw_stream"));
  }
  // The constructor is private, out of reach for std::make_unique.
  return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(impl)));
}

int PipeWireStream::fd() const { return impl_->event; }

std::pair<uint32_t, uint32_t> PipeWireStream::size() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->width, impl_->height};
}

bool PipeWireStream::running() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->failed;
}

PipeWireStream::Taken PipeWireStream::take(std::vector<uint8_t>& into, StreamPointer& pointer) {
  // The counter is cleared before the state is read. News that arrives in between signals again
  // and costs at most an empty take(); the other order could swallow its signal. With nothing
  // signalled the read fails at once, as the eventfd does not block, and n is not used.
  uint64_t n;
  (void)!::read(impl_->event, &n, sizeof n);
  std::lock_guard lock(impl_->mutex);
  Taken taken;
  if (impl_->have_pending) {
    // The caller's old vector becomes the next pending one, so its memory is reused between
    // pictures.
    into.swap(impl_->pending);
    impl_->have_pending = false;
    taken.picture = true;
    // The rectangles are handed over only when they tell the full change; otherwise `changed`
    // keeps its default.
    if (!impl_->whole) taken.changed = std::move(impl_->damage);
    impl_->damage.clear();
    impl_->whole = false;
  }
  taken.pointer_changed = impl_->pointer_changed;
  impl_->pointer_changed = false;
  // Copied on every call, whether it changed or not.
  pointer = impl_->pointer;
  return taken;
}

std::optional<Instant> PipeWireStream::picture_owed_since() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->owed.since();
}

}  // namespace vq::media
