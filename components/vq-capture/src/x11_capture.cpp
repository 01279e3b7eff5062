/*
 * Answers three questions for an X11 session: whether it is locked, which displays it has, and how
 * to open a capture of one of them. The factory picks a display over a short-lived connection,
 * then hands a grabber and a session lock to start_frame_source and wraps the result in a
 * ScreenCapture. The lock reader and the display list each keep their own connection, which is
 * dropped when broken and opened again by a later call. Nothing here reads pixels; that is left to
 * the grabber.
 */
#include "vq-capture/x11_capture.hpp"

#include <xcb/screensaver.h>

#include <chrono>
#include <cstdlib>
#include <strings.h>

#include "vq-capture/logind_lock.hpp"
#include "x11_connection.hpp"

namespace vq::media {

namespace {

using x11::Connection;
using x11::Reply;

// The screen saver's state, read again when the server reports a change (ScreenSaverNotify)
// and otherwise at most once a second, so that asking every frame costs no round trip.
class X11SessionLock final : public SessionLock {
 public:
  explicit X11SessionLock(std::string name) : name_(std::move(name)) {}

  // Each call first makes sure of a connection, then drains waiting events, and only then decides
  // between the remembered state and a new query. Every failure answers Unknown and forgets the
  // remembered state, so an old answer never outlives the connection it came from.
  LockState lock_state() override {
    x11::SigpipeGuard guard;
    if (!conn_ || conn_->broken()) {
      conn_.reset();
      known_.reset();
      auto conn = Connection::open(name_);
      if (!conn) return LockState::Unknown;
      conn_.emplace(std::move(*conn));
      if (conn_->has_extension(&xcb_screensaver_id)) {
        xcb_screensaver_select_input(conn_->get(), conn_->root(), XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        xcb_flush(conn_->get());
      }
    }
    if (!conn_->has_extension(&xcb_screensaver_id)) return LockState::Unknown;
    xcb_connection_t* c = conn_->get();
    // The server assigns each extension its event numbers at run time, so the code to compare with
    // is the extension's base plus the event's offset.
    const uint8_t notify = conn_->first_event(&xcb_screensaver_id) + XCB_SCREENSAVER_NOTIFY;
    bool changed = false;
    // The queue is emptied on each call, or events would pile up on this long-lived connection.
    // The mask removes the top bit, which marks events sent by another client, and each event is
    // ours to free.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7F) == notify) changed = true;
      std::free(ev);
    }
    // A server that went away is noticed here, before a state read earlier is answered again.
    if (conn_->broken()) {
      conn_.reset();
      known_.reset();
      return LockState::Unknown;
    }
    // Taken before the query, so the time spent waiting for the reply counts towards the age of
    // the state.
    const auto now = std::chrono::steady_clock::now();
    // A state read at 10.0 s is answered again at 10.9 s without asking the server, and queried
    // anew from 11.0 s on, or earlier if a notify event was in the queue.
    if (known_ && !changed && now - read_at_ < kRecheck) return *known_;
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, conn_->root()), nullptr));
    if (!info) {
      known_.reset();
      return LockState::Unknown;
    }
    LockState state = LockState::Unknown;
    // A disabled screen saver counts as unlocked, and a cycling one as locked just like one that
    // is on. A state not listed stays Unknown, and that answer is remembered for the second too.
    switch (info->state) {
      case XCB_SCREENSAVER_STATE_OFF:
      case XCB_SCREENSAVER_STATE_DISABLED: state = LockState::Unlocked; break;
      case XCB_SCREENSAVER_STATE_ON:
      case XCB_SCREENSAVER_STATE_CYCLE: state = LockState::Locked; break;
      default: break;
    }
    known_ = state;
    read_at_ = now;
    return state;
  }

 private:
  static constexpr std::chrono::seconds kRecheck{1};
  std::string name_;
  std::optional<Connection> conn_;
  std::optional<LockState> known_;
  std::chrono::steady_clock::time_point read_at_{};
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(std::string name, uint32_t id, std::unique_ptr<FrameSource> source,
                   std::unique_ptr<PowerRequest> power)
      : name_(std::move(name)), id_(id), power_(std::move(power)), source_(std::move(source)) {}

  FrameSource& frame_source() override { return *source_; }
  // Read every few seconds: on one connection kept for it, not a new one each time.
  std::vector<DisplayInfo> list_displays() override {
    // A broken connection is replaced within the same call. If the server cannot be reached or the
    // read fails, the list is empty and the reason is not passed on.
    x11::SigpipeGuard guard;
    if (list_conn_ && list_conn_->broken()) list_conn_.reset();
    if (!list_conn_) {
      auto conn = Connection::open(name_);
      if (!conn) return {};
      list_conn_.emplace(std::move(*conn));
    }
    auto displays = x11::read_displays(*list_conn_);
    return displays ? std::move(displays).value() : std::vector<DisplayInfo>{};
  }
  std::optional<uint32_t> captured_display_id() const override { return id_; }
  bool av1_supported() const override { return false; }
  void set_av1(uint8_t av1) override { av1_ = av1; }
  uint8_t av1() const override { return av1_; }

 private:
  std::string name_;
  uint32_t id_;
  // Declared before the source: the source goes first, then the power request ends.
  std::unique_ptr<PowerRequest> power_;
  std::unique_ptr<FrameSource> source_;
  std::optional<Connection> list_conn_;
  uint8_t av1_ = 0;
};

class X11CaptureFactory final : public CaptureFactory {
 public:
  explicit X11CaptureFactory(X11CaptureOptions options) : options_(std::move(options)) {}

  // Resolves the display before anything is started, so a missing one is reported as an error at
  // once. Each failure is turned into its text, since the caller gets a string and not a
  // CaptureError.
  Result<std::unique_ptr<ScreenCapture>, std::string> open_screen_capture(
      std::optional<uint32_t> display_id) override {
    auto displays = x11_list_displays(options_.display_name);
    if (!displays) return err(displays.error().text());
    std::optional<uint32_t> id;
    for (const auto& d : displays.value()) {
      // With no id asked for, the display at the origin is taken: of two displays with left 0 and
      // 1920 and top 0, the first one.
      if (display_id ? d.id == *display_id : (d.left == 0 && d.top == 0)) {
        id = d.id;
        break;
      }
    }
    if (!id) return err(CaptureError::no_display().text());
    // The grabber gets the id found above, never an empty one. When it starts again after a layout
    // change it looks for that same id, not for whichever display is then at the origin.
    auto grabber = x11_screen_grabber(options_.display_name, id, x11_read_path_from_environment());
    auto lock = options_.make_lock ? options_.make_lock()
                                   : x11_session_lock(options_.display_name);
    // The power request is made only after the source has started, so a failed open leaves no
    // request behind.
    auto source = start_frame_source(std::move(grabber), std::move(lock), options_.clock);
    if (!source) return err(source.error().text());
    // The computer stays awake while the capture is open; without a request it still opens.
    auto power = options_.power ? options_.power->system_required(kPowerRequestReason) : nullptr;
    std::unique_ptr<ScreenCapture> capture = std::make_unique<X11ScreenCapture>(
        options_.display_name, *id, std::move(source).value(), std::move(power));
    return capture;
  }

 private:
  X11CaptureOptions options_;
};

}  // namespace

// The comparison ignores case, so GetImage and GETIMAGE both choose plain reads. An unset variable
// or any other value means shared memory, from which the grabber may still fall back to GetImage.
X11ReadPath x11_read_path_from_environment() {
  const char* value = std::getenv("VQ_CAPTURE");
  if (value && strcasecmp(value, "getimage") == 0) return X11ReadPath::GetImage;
  return X11ReadPath::SharedMemory;
}

// Opens a connection for this one call and closes it on return, unlike list_displays, which keeps
// its own.
Result<std::vector<DisplayInfo>, CaptureError> x11_list_displays(const std::string& display_name) {
  x11::SigpipeGuard guard;
  auto conn = Connection::open(display_name);
  if (!conn) return err(CaptureError::failed("xcb_connect"));
  return x11::read_displays(*conn);
}

std::unique_ptr<CaptureFactory> x11_capture_factory(X11CaptureOptions options) {
  return std::make_unique<X11CaptureFactory>(std::move(options));
}

std::unique_ptr<SessionLock> x11_session_lock(const std::string& display_name) {
  return x11_session_lock(display_name, own_logind_session());
}

std::unique_ptr<SessionLock> x11_session_lock(const std::string& display_name,
                                              std::optional<std::string> logind_session) {
  auto screen = std::make_unique<X11SessionLock>(display_name);
  // Without a logind session the screen saver's state is the only source; no combined lock is
  // built.
  if (!logind_session) return screen;
  return locked_if_either(std::move(screen), std::make_unique<LogindLockHint>(std::move(logind_session)));
}

}  // namespace vq::media
