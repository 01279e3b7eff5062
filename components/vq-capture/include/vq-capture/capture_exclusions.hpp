// Windows the picture must not show: the helper's privacy covers hide the screen from the person
// while the technicians go on seeing the desktop beneath them. While the list is not empty, the
// X11 capture builds its picture from the top-level windows' own contents (Composite) and leaves
// these windows out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq::media {

class CaptureExclusions {
 public:
  void add(std::uint32_t window);
  void remove(std::uint32_t window);
  std::vector<std::uint32_t> list() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> windows_;
};

// The list of this process, which the X11 capture reads.
std::shared_ptr<CaptureExclusions> process_capture_exclusions();

// Whether the X server can give the capture each window's contents (Composite 0.2 or later), so
// that windows can be left out of the picture. Empty name: $DISPLAY.
bool x11_can_leave_out_windows(const std::string& display_name);

}  // namespace vq::media
