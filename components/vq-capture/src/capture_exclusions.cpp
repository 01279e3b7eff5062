/*
 * Keeps one process-wide, mutex-guarded list of window ids, and separately probes an X server for
 * a recent enough Composite extension.
 */
#include "vq-capture/capture_exclusions.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace vq::media {

void CaptureExclusions::add(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  // An id is held once however often it is added, so a single remove() drops it.
  if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
}

void CaptureExclusions::remove(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  std::erase(windows_, window);
}

std::vector<std::uint32_t> CaptureExclusions::list() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

bool CaptureExclusions::empty() const {
  std::lock_guard lock(mutex_);
  return windows_.empty();
}

std::shared_ptr<CaptureExclusions> process_capture_exclusions() {
  static const auto exclusions = std::make_shared<CaptureExclusions>();
  return exclusions;
}

bool x11_can_leave_out_windows(const std::string& display_name) {
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
  bool can = false;
  // xcb_connect returns an object even on failure, so the error is tested here and the object
  // still disconnected below.
  if (c && !xcb_connection_has_error(c)) {
    const auto* ext = xcb_get_extension_data(c, &xcb_composite_id);
    if (ext && ext->present) {
      auto* v = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
      // Needs 0.2 or later: 0.4 and 1.0 pass, 0.1 and a null reply do not.
      can = v && (v->major_version > 0 || v->minor_version >= 2);
      std::free(v);
    }
  }
  if (c) xcb_disconnect(c);
  return can;
}

}  // namespace vq::media
