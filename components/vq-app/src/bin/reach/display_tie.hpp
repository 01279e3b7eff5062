// An agent started outside any login (no logind session to belong to) belongs to the display it
// was started on instead: it keeps a connection to that display (the X server of DISPLAY, the
// Wayland compositor of WAYLAND_DISPLAY) and ends when the display goes away, so that it neither
// outlives the person's session nor serves requests on a display that is gone or, under the
// same name, another login's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vq::reach {

// One connection to a display, as the watch sees it.
class DisplayLine {
 public:
  virtual ~DisplayLine() = default;
  // The descriptor to wait on for input or hang-up.
  virtual int fd() const = 0;
  // Called when the descriptor is ready: takes in what the display sent; true when the
  // connection is gone.
  virtual bool gone() = 0;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Connections to the displays named in the environment (WAYLAND_DISPLAY, relative to
// XDG_RUNTIME_DIR unless absolute, and DISPLAY); a display that cannot be reached is left out.
std::vector<std::unique_ptr<DisplayLine>> connect_displays(const EnvLookup& env);
std::vector<std::unique_ptr<DisplayLine>> connect_displays();

// Calls `ended` once (on its own thread) as soon as one of the connections is gone. Stops
// watching when destroyed.
class DisplayWatch {
 public:
  DisplayWatch(std::vector<std::unique_ptr<DisplayLine>> lines, std::function<void()> ended);
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

 private:
  std::vector<std::unique_ptr<DisplayLine>> lines_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vq::reach
