/*
 * Holds off the X screen saver for as long as a request object lives. Each request opens its own
 * connection, suspends the saver on it and hands the connection to the object, whose destructor
 * resumes the saver and disconnects. A server that cannot do this yields null.
 */
#include "vq-helper/display_power.hpp"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace vq::helper {

namespace {

class SuspendedScreenSaver final : public PowerRequest {
 public:
  explicit SuspendedScreenSaver(xcb_connection_t* c) : c_(c) {}
  ~SuspendedScreenSaver() override {
    // xcb only buffers the request, so it must be flushed before the connection closes.
    xcb_screensaver_suspend(c_, 0);
    xcb_flush(c_);
    xcb_disconnect(c_);
  }

 private:
  xcb_connection_t* c_;
};

class X11DisplayPower final : public DisplayPower {
 public:
  explicit X11DisplayPower(std::string display_name) : name_(std::move(display_name)) {}

  // The reason has no place on X; the request is known by its client.
  std::unique_ptr<PowerRequest> display_required(std::string_view) override {
    xcb_connection_t* c = xcb_connect(name_.empty() ? nullptr : name_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      // xcb_connect returns an object even on failure, and it must still be released.
      xcb_disconnect(c);
      return nullptr;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
    bool ok = ext && ext->present;
    if (ok) {
      // Suspending came with version 1.1 of the extension, so older servers are turned away first.
      auto* version = xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr);
      ok = version && (version->server_major_version > 1 ||
                       (version->server_major_version == 1 && version->server_minor_version >= 1));
      std::free(version);
    }
    if (ok) {
      // The checked form waits for the server's verdict.
      xcb_generic_error_t* error = xcb_request_check(c, xcb_screensaver_suspend_checked(c, 1));
      ok = error == nullptr;
      std::free(error);
    }
    if (!ok) {
      xcb_disconnect(c);
      return nullptr;
    }
    return std::make_unique<SuspendedScreenSaver>(c);
  }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<DisplayPower> x11_display_power(std::string display_name) {
  return std::make_shared<X11DisplayPower>(std::move(display_name));
}

}  // namespace vq::helper
