// A connection to an X server through XCB, and the replies' ownership.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-core/sigpipe_guard.hpp"
#include "vq-capture/capture_error.hpp"
#include "vq-capture/cursor.hpp"
#include "vq-capture/display.hpp"
#include "vq-core/result.hpp"

namespace vq::media::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

using vq::core::SigpipeGuard;

class Connection {
 public:
  // None when the server cannot be reached.
  static std::optional<Connection> open(const std::string& display_name);
  Connection(Connection&& other) noexcept : c_(other.c_), screen_(other.screen_) {
    other.c_ = nullptr;
  }
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (c_) xcb_disconnect(c_);
  }

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // True once the server has gone away (or the connection broke).
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  bool has_extension(xcb_extension_t* ext) const;
  uint8_t first_event(xcb_extension_t* ext) const;

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// The displays, sorted by id (see x11_list_displays).
Result<std::vector<DisplayInfo>, CaptureError> read_displays(const Connection& conn);

// One RandR monitor as the server describes it.
struct Monitor {
  std::vector<uint32_t> outputs;  // the outputs showing it, first one first
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
};
// Displays from the server's outputs (in its order) and monitors: id = 1 + the position of
// the monitor's first output; monitors without a known output get ids after all outputs;
// empty monitors are left out; of two monitors with one id the first wins; sorted by id.
std::vector<DisplayInfo> displays_from_monitors(const std::vector<uint32_t>& outputs,
                                                const std::vector<Monitor>& monitors);

// Rows [first, end) of a display `height` rows high that hold every damaged part (in the
// display's pixels): what a read after that damage needs, as one band of whole rows so that it
// lands in place in the picture. None when nothing is damaged.
struct RowBand {
  uint32_t first = 0, end = 0;
  bool operator==(const RowBand&) const = default;
};
std::optional<RowBand> damaged_rows(const std::vector<PixelRect>& parts, uint32_t height);

// Pictures are read as 32-bit little-endian B, G, R, X pixels; other servers are refused.
Result<void, CaptureError> check_pixel_format(const Connection& conn);

}  // namespace vq::media::x11
