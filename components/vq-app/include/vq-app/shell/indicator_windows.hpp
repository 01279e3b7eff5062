// The indicator bar and the screen frames: when they exist, where they sit and how they fold.
// The bar ("indicator") stays on top at the top of the display technicians see; a click-through
// frame ("border") surrounds that display, and one frame ("border-window-<n>") surrounds each
// display shown in a window of its own. Placement follows the monitor table. Written against
// IndicatorShell, the part of the web-view shell this needs, so that it runs without a display;
// every function here runs on the shell's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/view_sink.hpp"

namespace vq::app::shell {

// A monitor in physical pixels with its dots per inch (96 at a scale of 1).
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 96;
  bool operator==(const MonitorRect&) const = default;
};

// A monitor as the shell reports it: physical rectangle and scale factor.
struct ShellMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// round(scale x 96), clamped to 1..10,000.
std::uint32_t dpi_of_scale(double scale);
MonitorRect monitor_rect(const ShellMonitor& m);

// The monitor of an area: the first that equals it, else the one it overlaps most (a later
// monitor wins a tie); none when it overlaps none.
std::optional<MonitorRect> monitor_of_area(const std::vector<MonitorRect>& monitors, const customer::ScreenArea& area);

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The bar of logical size (w, h) on a monitor: scaled to the nearest pixel, centred, 6 logical
// pixels below the monitor's top.
PixelRect bar_rect(const MonitorRect& monitor, std::uint32_t w, std::uint32_t h);

inline constexpr std::uint32_t kBarWidth = 640, kBarHeight = 44;
inline constexpr std::uint32_t kFoldedWidth = 44, kFoldedHeight = 22;
inline constexpr std::string_view kIndicatorPage = "indicator.html";
inline constexpr std::string_view kIndicatorTitle = "Velmarquin session";
inline constexpr std::string_view kBorderPage = "border.html";
inline constexpr std::string_view kBorderTitle = "Velmarquin screen sharing border";
// The width of the frame the border page draws (web/app.css, body.border); the border window
// is shaped to it.
inline constexpr int kBorderFrameWidth = 4;
// The frame's colour, the share colour of border.html, for a frame drawn natively.
inline constexpr std::string_view kBorderFrameColor = "#c2410c";

// "border-window-" followed by a decimal number (a leading "+" allowed): that number.
std::optional<std::uint64_t> border_window_number(std::string_view label);

enum class IndicatorKind { bar, border };

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// What the indicator needs of the web-view shell. Failures are reported and ignored.
class IndicatorShell {
 public:
  virtual ~IndicatorShell() = default;
  // None when there is none or the query failed.
  virtual std::optional<ShellMonitor> primary_monitor() = 0;
  virtual std::vector<ShellMonitor> monitors() = 0;
  virtual std::optional<ShellMonitor> current_monitor(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // A bar: frameless, always on top, never taking the focus. A border: frameless, transparent,
  // always on top, off the taskbar, ignoring the mouse. Both shown at once at `place`.
  virtual bool create_window(IndicatorKind kind, std::string_view label, LogicalRect place) = 0;
  virtual bool set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;  // physical
  virtual bool set_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
  virtual bool set_logical_bounds(std::string_view label, LogicalRect bounds) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool close(std::string_view label) = 0;
};

// The bar's logical place when it is created on (or falls back to) the primary monitor.
LogicalRect bar_on_primary(const ShellMonitor& primary, std::uint32_t w, std::uint32_t h);

// Moves a window onto a rectangle of the target monitor: when it is not already on that monitor
// it is first made 1 x 1 and moved, so that it takes the target's scale before it is sized.
void set_window_bounds(IndicatorShell& shell, std::string_view label, const PixelRect& rect, const MonitorRect& target);

// Makes the windows follow the indicator record: created, placed or closed.
void sync_indicator(IndicatorShell& shell, customer::IndicatorState& state);
// Places the bar and the frames on their monitors, and closes frames of displays no longer
// shown in windows.
void place_indicator(IndicatorShell& shell, customer::IndicatorState& state);

// The command fold_indicator {folded}, from window `caller`. `guest_publish` reads (under the
// customer mutex) whether a guest session runs, and publishes the View; it is empty when the
// app state does not exist. False: refused, nothing changed.
bool fold_indicator(IndicatorShell& shell, customer::IndicatorState& state, std::string_view caller, bool folded,
                    const std::function<bool()>& guest_publish);

// Installs fold_indicator, which runs to completion on the UI thread inside the dispatcher. It
// always resolves with null (a refused fold changes nothing); only malformed arguments reject.
void install_fold_indicator(CommandDispatcher& dispatcher, IndicatorShell& shell,
                            std::shared_ptr<customer::IndicatorState> state,
                            std::function<std::shared_ptr<customer::AppState>()> app);

}  // namespace vq::app::shell
