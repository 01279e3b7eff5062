// Reads one X11 display: MIT-SHM (or GetImage) for the pixels, Damage to know when they
// changed, XFixes for the pointer's shape, RandR to notice displays that change or vanish.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstring>

#include "vq-capture/capture_exclusions.hpp"
#include "vq-capture/x11_capture.hpp"
#include "x11_composed_picture.hpp"
#include "x11_connection.hpp"

namespace vq::media {

namespace {

using x11::Connection;
using x11::damaged_rows;
using x11::Reply;
using x11::RowBand;

// Where the server sends raw motion events (XInput 2), the pointer is read when it moved and,
// for warps, which send none, at least every kPointerRecheck (by the end of the acquire call
// when the recheck falls due during a short one); elsewhere it is polled.
constexpr Duration kPointerPoll = std::chrono::milliseconds(2);
constexpr Duration kPointerRecheck = std::chrono::milliseconds(100);
// Past this many damaged rectangles a read counts as changing the whole display.
constexpr size_t kMostDamageRects = 64;

// XFixes gives premultiplied ARGB; cursor images carry straight alpha.
CursorImageRef read_cursor(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!r || r->width == 0 || r->height == 0) return nullptr;
  const size_t count = size_t(r->width) * r->height;
  if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())) < count) return nullptr;
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  auto shape = std::make_shared<CursorImage>();
  shape->width = r->width;
  shape->height = r->height;
  shape->pitch = uint32_t(r->width) * 4;
  shape->hot_x = r->xhot;
  shape->hot_y = r->yhot;
  shape->kind = ShapeKind::Color;
  shape->pixels.resize(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint8_t* out = &shape->pixels[i * 4];
    const uint32_t premultiplied[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};
    for (int k = 0; k < 3; ++k)
      out[k] = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (premultiplied[k] * 255 + a / 2) / a));
    out[3] = uint8_t(a);
  }
  return shape;
}

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber(std::string name, std::optional<uint32_t> id, X11ReadPath path)
      : name_(std::move(name)), id_(id), path_(path) {}
  ~X11Grabber() override { release(); }

  Result<Start, CaptureError> start() override {
    x11::SigpipeGuard guard;
    release();
    auto conn = Connection::open(name_);
    if (!conn) return Start::Unavailable;
    conn_.emplace(std::move(*conn));
    auto format = x11::check_pixel_format(*conn_);
    if (!format) {
      release();
      return err(std::move(format).error());
    }
    auto found = find_display();
    if (!found) {
      release();
      if (found.error().kind == CaptureError::Kind::NoDisplay) return Start::Unavailable;
      return err(std::move(found).error());
    }
    display_ = found.value();
    xcb_connection_t* c = conn_->get();

    const size_t bytes = size_t(display_.width) * display_.height * 4;
    // Shared memory needs a server on this machine that can attach our segment; where it
    // cannot, this capture reads with plain GetImage from then on.
    if (path_ == X11ReadPath::SharedMemory &&
        (!conn_->has_extension(&xcb_shm_id) || !attach_shared_memory(bytes)))
      path_ = X11ReadPath::GetImage;
    if (path_ == X11ReadPath::GetImage) pixels_.assign(bytes, 0);

    has_damage_ = false;
    if (conn_->has_extension(&xcb_damage_id) && conn_->has_extension(&xcb_xfixes_id)) {
      Reply<xcb_xfixes_query_version_reply_t> xv(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      Reply<xcb_damage_query_version_reply_t> dv(
          xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      if (xv && dv) {
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, conn_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        xcb_xfixes_select_cursor_input(c, conn_->root(),
                                       XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        has_damage_ = true;
        has_cursor_ = true;
      }
    }
    has_raw_motion_ = select_raw_motion();
    if (conn_->has_extension(&xcb_randr_id)) {
      xcb_randr_select_input(c, conn_->root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    xcb_flush(c);
    if (conn_->broken()) {
      release();
      return Start::Unavailable;
    }
    need_grab_ = true;
    cursor_dirty_ = true;
    pointer_dirty_ = true;
    have_picture_ = false;
    return Start::Started;
  }

  bool started() const override { return conn_.has_value(); }

  void release() override {
    if (!conn_) return;
    x11::SigpipeGuard guard;
    xcb_connection_t* c = conn_->get();
    const bool alive = !conn_->broken();
    if (alive && has_damage_) {
      xcb_damage_destroy(c, damage_);
      xcb_xfixes_destroy_region(c, region_);
    }
    if (shm_addr_) {
      if (alive) xcb_shm_detach(c, shm_seg_);
      if (alive) xcb_flush(c);
      shmdt(shm_addr_);
      shm_addr_ = nullptr;
    }
    pixels_.clear();
    conn_.reset();
    has_damage_ = has_cursor_ = has_raw_motion_ = false;
  }

  std::pair<uint32_t, uint32_t> size() const override { return {display_.width, display_.height}; }

  BgraView image() override {
    uint8_t* data = shm_addr_ ? static_cast<uint8_t*>(shm_addr_) : pixels_.data();
    return BgraView{data, display_.width, display_.height, size_t(display_.width) * 4};
  }

  Result<Acquired, CaptureError> acquire(Duration timeout, PointerTracker& pointer,
                                         bool stop_early) override {
    if (!conn_) return Acquired{Acquired::Kind::Lost, false, std::nullopt};
    x11::SigpipeGuard guard;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    xcb_connection_t* c = conn_->get();
    const uint8_t damage_event = conn_->first_event(&xcb_damage_id) + XCB_DAMAGE_NOTIFY;
    const uint8_t cursor_event = conn_->first_event(&xcb_xfixes_id) + XCB_XFIXES_CURSOR_NOTIFY;
    const uint8_t randr_first = conn_->first_event(&xcb_randr_id);
    // Nothing tells us about changes (no Damage, or windows left out of the picture change
    // beneath ours without touching the screen): read every time.
    // The last picture left windows out: the first one without them is read at once.
    if (!has_damage_ || composed_ || !process_capture_exclusions()->empty()) need_grab_ = true;

    Acquired result;
    result.changed.emplace();
    bool changed = false;
    for (;;) {
      bool layout_changed = false;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        const uint8_t type = ev->response_type & 0x7F;
        if (has_damage_ && type == damage_event) damaged_ = true;
        else if (has_cursor_ && type == cursor_event) cursor_dirty_ = true;
        else if (has_raw_motion_ && type == XCB_GE_GENERIC &&
                 reinterpret_cast<xcb_ge_generic_event_t*>(ev)->extension == xi_opcode_)
          pointer_dirty_ = true;
        else if (randr_first && (type == randr_first + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                 type == randr_first + XCB_RANDR_NOTIFY))
          layout_changed = true;
        std::free(ev);
      }
      if (conn_->broken()) return lost();
      if (layout_changed) {
        auto found = find_display();
        if (!found || !(found.value() == display_)) return lost();
      }

      if (need_grab_ || damaged_) {
        bool hit = need_grab_;
        // A read not asked for by damage may find anything changed.
        const bool whole = need_grab_;
        damage_rects_.clear();
        if (damaged_) {
          damaged_ = false;
          auto touched = damage_touches_display();
          if (!touched) return lost();
          hit = hit || touched.value();
        }
        need_grab_ = false;
        if (hit) {
          const auto read_started = std::chrono::steady_clock::now();
          // A damage read of few parts reads only the rows that hold them.
          std::optional<RowBand> rows;
          if (!whole && damage_rects_.size() <= kMostDamageRects) rows = damaged_rows(damage_rects_, display_.height);
          auto read = read_pixels(rows);
          result.read_time += std::chrono::steady_clock::now() - read_started;
          if (!read) return err(std::move(read).error());
          if (read.value() == ReadOutcome::Lost) return lost();
          if (whole || damage_rects_.size() > kMostDamageRects) result.changed.reset();
          else if (result.changed) result.changed->insert(result.changed->end(), damage_rects_.begin(), damage_rects_.end());
          result.new_picture = true;
          changed = changed || read.value() == ReadOutcome::Changed;
        }
      }

      const int32_t was_x = pointer.x(), was_y = pointer.y();
      const bool was_visible = pointer.visible();
      auto moved = track_pointer(pointer);
      if (!moved) return lost();
      changed = changed || moved.value();
      // Where the viewers draw the pointer, a move is not in the picture but they need it soon.
      const bool local_move = pointer.local_cursor() &&
                              (pointer.x() != was_x || pointer.y() != was_y || pointer.visible() != was_visible);

      if (changed || stop_early || local_move) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      Duration wait = deadline - now;
      // A call no longer than the recheck reads the pointer when its wait ends (the loop comes
      // round once more): on a still screen each round then wakes once, with the reading at
      // its end, instead of once more in its middle. Only a longer call wakes for the recheck.
      if (!has_raw_motion_) wait = std::min<Duration>(wait, kPointerPoll);
      else if (timeout > kPointerRecheck)
        wait = std::clamp<Duration>(pointer_read_at_ + kPointerRecheck - now, Duration::zero(), wait);
      // Beside the X connection, the caller's wake descriptor: work for its thread ends the wait.
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      if (::poll(fds, wake_fd_ >= 0 ? 2 : 1, ms) > 0 && (fds[1].revents & POLLIN)) break;
    }
    result.kind = changed ? Acquired::Kind::Changed : Acquired::Kind::NothingNew;
    return result;
  }

  void set_wake(int fd) override { wake_fd_ = fd; }

  std::optional<bool> pointer_visible_now() override {
    if (!conn_) return std::nullopt;
    if (pointer_fresh()) return pointer_visible_;
    x11::SigpipeGuard guard;
    xcb_connection_t* c = conn_->get();
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root()), nullptr));
    if (!p) return std::nullopt;
    return p->same_screen && inside(p->root_x, p->root_y);
  }

 private:
  enum class ReadOutcome { Changed, Same, Lost };

  // Raw motion events of the master pointer on the root window; false where the server has
  // no XInput 2 (the pointer is then polled).
  bool select_raw_motion() {
    if (!conn_->has_extension(&xcb_input_id)) return false;
    xcb_connection_t* c = conn_->get();
    Reply<xcb_input_xi_query_version_reply_t> v(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
    if (!v || v->major_version < 2) return false;
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    Reply<xcb_generic_error_t> e(
        xcb_request_check(c, xcb_input_xi_select_events_checked(c, conn_->root(), 1, &mask.head)));
    if (e) return false;
    xi_opcode_ = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    return true;
  }

  // The last reading of the pointer still holds: no motion since, and read recently.
  bool pointer_fresh() const {
    return has_raw_motion_ && !pointer_dirty_ &&
           std::chrono::steady_clock::now() - pointer_read_at_ < kPointerRecheck;
  }

  Result<DisplayInfo, CaptureError> find_display() {
    auto displays = x11::read_displays(*conn_);
    if (!displays) return err(std::move(displays).error());
    for (const auto& d : displays.value())
      if (id_ ? d.id == *id_ : (d.left == 0 && d.top == 0)) return d;
    return err(CaptureError::no_display());
  }

  Result<void, CaptureError> attach_shared_memory(size_t bytes) {
    xcb_connection_t* c = conn_->get();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return err(CaptureError::failed("shmget", uint32_t(errno)));
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return err(CaptureError::failed("shmat", uint32_t(errno)));
    }
    shm_seg_ = xcb_generate_id(c);
    xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, shm_seg_, uint32_t(id), 0));
    // Once both ends are attached the segment needs no name; it goes with the last detach.
    shmctl(id, IPC_RMID, nullptr);
    if (e) {
      const uint32_t code = e->error_code;
      std::free(e);
      shmdt(addr);
      return err(CaptureError::failed("ShmAttach", code));
    }
    shm_addr_ = addr;
    return {};
  }

  // Whether the accumulated damage covers any part of the display (and clears it); the parts
  // on the display go to damage_rects_, in its pixels.
  Result<bool, CaptureError> damage_touches_display() {
    xcb_connection_t* c = conn_->get();
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    Reply<xcb_xfixes_fetch_region_reply_t> r(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
    if (!r) return err(CaptureError::failed("FetchRegion"));
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    const int64_t l = display_.left, t = display_.top;
    const int64_t rgt = l + display_.width, btm = t + display_.height;
    for (int i = 0; i < n; ++i) {
      const int64_t x0 = rects[i].x, y0 = rects[i].y;
      const int64_t x1 = x0 + rects[i].width, y1 = y0 + rects[i].height;
      if (x0 < rgt && x1 > l && y0 < btm && y1 > t)
        damage_rects_.push_back({uint32_t(std::max(x0, l) - l), uint32_t(std::max(y0, t) - t),
                                 uint32_t(std::min(x1, rgt) - l), uint32_t(std::min(y1, btm) - t)});
    }
    return !damage_rects_.empty();
  }

  // The whole display, or (shared memory, after a picture) only the band of rows given: on a
  // still screen a small change then costs the server and us a few rows, not the screen.
  Result<ReadOutcome, CaptureError> read_pixels(std::optional<RowBand> rows) {
    xcb_connection_t* c = conn_->get();
    xcb_generic_error_t* e = nullptr;
    const bool first = !have_picture_;
    if (first) rows.reset();
    have_picture_ = true;
    composed_ = false;
    if (const auto left_out = process_capture_exclusions()->list(); !left_out.empty()) {
      composed_ = true;
      auto view = image();
      return x11::compose_without(c, conn_->root(), display_, left_out, view.data, view.stride) ? ReadOutcome::Changed
                                                                                                : ReadOutcome::Lost;
    }
    if (shm_addr_) {
      const RowBand band = rows ? *rows : RowBand{0, display_.height};
      const uint32_t offset = band.first * display_.width * 4;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, conn_->root(), int16_t(display_.left), int16_t(display_.top + int32_t(band.first)),
                            uint16_t(display_.width), uint16_t(band.end - band.first), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, offset),
          &e));
      if (!r) return read_failed(e, "ShmGetImage");
      return ReadOutcome::Changed;
    }
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->root(), int16_t(display_.left),
                      int16_t(display_.top), uint16_t(display_.width),
                      uint16_t(display_.height), ~0u),
        &e));
    if (!r) return read_failed(e, "GetImage");
    const size_t want = pixels_.size();
    if (size_t(xcb_get_image_data_length(r.get())) < want) return ReadOutcome::Lost;
    const uint8_t* data = xcb_get_image_data(r.get());
    if (!first && std::memcmp(pixels_.data(), data, want) == 0) return ReadOutcome::Same;
    std::memcpy(pixels_.data(), data, want);
    return ReadOutcome::Changed;
  }

  // A read outside the screen (it shrank before we heard of it) or a broken connection ends
  // access; other refusals are errors.
  Result<ReadOutcome, CaptureError> read_failed(xcb_generic_error_t* e, const char* call) {
    const bool refused = e != nullptr;
    const uint32_t code = refused ? e->error_code : 0;
    std::free(e);
    if (!refused || conn_->broken() || code == XCB_MATCH) return ReadOutcome::Lost;
    return err(CaptureError::failed(call, code));
  }

  // Follows the pointer; true when the picture must show the change. None: connection lost.
  std::optional<bool> track_pointer(PointerTracker& pointer) {
    xcb_connection_t* c = conn_->get();
    bool counted = false;
    if (cursor_dirty_ && has_cursor_) {
      cursor_dirty_ = false;
      counted = pointer.update_shape(read_cursor(*conn_));
    }
    // A new shape may move the hot spot: the position is read again with it.
    if (!counted && pointer_fresh()) return false;
    pointer_dirty_ = false;
    pointer_read_at_ = std::chrono::steady_clock::now();
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root()), nullptr));
    if (!p) {
      if (conn_->broken()) return std::nullopt;
      return counted;
    }
    const CursorImageRef& shape = pointer.shape();
    const int64_t hx = shape ? shape->hot_x : 0, hy = shape ? shape->hot_y : 0;
    const bool visible = p->same_screen && inside(p->root_x, p->root_y);
    pointer_visible_ = visible;
    const auto x = int32_t(int64_t(p->root_x) - display_.left - hx);
    const auto y = int32_t(int64_t(p->root_y) - display_.top - hy);
    return pointer.update_position(x, y, visible) || counted;
  }

  bool inside(int64_t x, int64_t y) const {
    return x >= display_.left && x < int64_t(display_.left) + display_.width &&
           y >= display_.top && y < int64_t(display_.top) + display_.height;
  }

  Acquired lost() {
    release();
    return Acquired{Acquired::Kind::Lost, false, std::nullopt};
  }

  std::string name_;
  std::optional<uint32_t> id_;
  X11ReadPath path_;
  std::optional<Connection> conn_;
  DisplayInfo display_;
  void* shm_addr_ = nullptr;
  xcb_shm_seg_t shm_seg_ = 0;
  std::vector<uint8_t> pixels_;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  std::vector<PixelRect> damage_rects_;  // of the last damage read
  bool has_damage_ = false;
  bool has_cursor_ = false;
  bool damaged_ = false;
  bool need_grab_ = false;
  bool cursor_dirty_ = false;
  bool have_picture_ = false;
  bool composed_ = false;  // the picture was built without some windows
  bool has_raw_motion_ = false;
  bool pointer_dirty_ = false;
  int wake_fd_ = -1;  // the caller's; ends a wait when readable
  bool pointer_visible_ = false;
  uint8_t xi_opcode_ = 0;
  std::chrono::steady_clock::time_point pointer_read_at_{};
};

}  // namespace

std::unique_ptr<ScreenGrabber> x11_screen_grabber(const std::string& display_name,
                                                  std::optional<uint32_t> display_id,
                                                  X11ReadPath path) {
  return std::make_unique<X11Grabber>(display_name, display_id, path);
}

}  // namespace vq::media
