#include "vq-capture/x11_capture.hpp"

#include <xcb/screensaver.h>

#include <cstdlib>
#include <strings.h>

#include "x11_connection.hpp"

namespace vq::media {

namespace {

using x11::Connection;
using x11::Reply;

// Keeps the display from blanking (and the screen saver from starting) while it lives;
// the server ends the suspension when the connection closes.
class KeepAwake {
 public:
  explicit KeepAwake(const std::string& display_name) {
    x11::SigpipeGuard guard;
    auto conn = Connection::open(display_name);
    if (!conn || !conn->has_extension(&xcb_screensaver_id)) return;
    xcb_connection_t* c = conn->get();
    Reply<xcb_screensaver_query_version_reply_t> v(
        xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr));
    if (!v) return;
    xcb_screensaver_suspend(c, 1);
    xcb_flush(c);
    conn_.emplace(std::move(*conn));
  }

 private:
  std::optional<Connection> conn_;
};

class X11SessionLock final : public SessionLock {
 public:
  explicit X11SessionLock(std::string name) : name_(std::move(name)) {}

  LockState lock_state() override {
    x11::SigpipeGuard guard;
    if (!conn_ || conn_->broken()) {
      conn_.reset();
      auto conn = Connection::open(name_);
      if (!conn) return LockState::Unknown;
      conn_.emplace(std::move(*conn));
    }
    if (!conn_->has_extension(&xcb_screensaver_id)) return LockState::Unknown;
    xcb_connection_t* c = conn_->get();
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, conn_->root()), nullptr));
    if (!info) return LockState::Unknown;
    switch (info->state) {
      case XCB_SCREENSAVER_STATE_OFF:
      case XCB_SCREENSAVER_STATE_DISABLED: return LockState::Unlocked;
      case XCB_SCREENSAVER_STATE_ON:
      case XCB_SCREENSAVER_STATE_CYCLE: return LockState::Locked;
      default: return LockState::Unknown;
    }
  }

 private:
  std::string name_;
  std::optional<Connection> conn_;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(std::string name, uint32_t id, std::unique_ptr<FrameSource> source)
      : name_(std::move(name)), id_(id), source_(std::move(source)), awake_(name_) {}

  FrameSource& frame_source() override { return *source_; }
  std::vector<DisplayInfo> list_displays() override {
    auto displays = x11_list_displays(name_);
    return displays ? std::move(displays).value() : std::vector<DisplayInfo>{};
  }
  std::optional<uint32_t> captured_display_id() const override { return id_; }
  bool av1_supported() const override { return false; }
  void set_av1(uint8_t av1) override { av1_ = av1; }
  uint8_t av1() const override { return av1_; }

 private:
  std::string name_;
  uint32_t id_;
  std::unique_ptr<FrameSource> source_;
  KeepAwake awake_;
  uint8_t av1_ = 0;
};

class X11CaptureFactory final : public CaptureFactory {
 public:
  explicit X11CaptureFactory(X11CaptureOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<ScreenCapture>, std::string> open_screen_capture(
      std::optional<uint32_t> display_id) override {
    auto displays = x11_list_displays(options_.display_name);
    if (!displays) return err(displays.error().text());
    std::optional<uint32_t> id;
    for (const auto& d : displays.value()) {
      if (display_id ? d.id == *display_id : (d.left == 0 && d.top == 0)) {
        id = d.id;
        break;
      }
    }
    if (!id) return err(CaptureError::no_display().text());
    auto grabber = x11_screen_grabber(options_.display_name, id, x11_read_path_from_environment());
    auto lock = options_.make_lock ? options_.make_lock()
                                   : x11_session_lock(options_.display_name);
    auto source = start_frame_source(std::move(grabber), std::move(lock), options_.clock);
    if (!source) return err(source.error().text());
    std::unique_ptr<ScreenCapture> capture = std::make_unique<X11ScreenCapture>(
        options_.display_name, *id, std::move(source).value());
    return capture;
  }

 private:
  X11CaptureOptions options_;
};

}  // namespace

X11ReadPath x11_read_path_from_environment() {
  const char* value = std::getenv("VQ_CAPTURE");
  if (value && strcasecmp(value, "getimage") == 0) return X11ReadPath::GetImage;
  return X11ReadPath::SharedMemory;
}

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
  return std::make_unique<X11SessionLock>(display_name);
}

}  // namespace vq::media
