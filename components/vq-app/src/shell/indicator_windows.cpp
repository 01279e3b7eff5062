/*
 * Keeps the on-screen indicator, a bar plus border windows, in line with the shared
 * IndicatorState. sync_indicator creates or closes the windows, place_indicator puts them on the
 * right monitors, and fold_indicator switches between the full and the small bar. State is copied
 * out under its mutex and the lock released before the shell is called to place or change windows.
 * Sizes are worked out in physical pixels from a monitor's dpi, except on the primary monitor,
 * where creation and the fallback use logical units.
 */
#include "vq-app/shell/indicator_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vq-app/shell/command_arguments.hpp"
#include "vq-app/shell/window_labels.hpp"

namespace vq::app::shell {

namespace {

using customer::IndicatorState;
using customer::ScreenArea;

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Leaves dpi out on purpose of the comparison: position and size alone identify the monitor.
bool same_place(const MonitorRect& a, const MonitorRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Width or height of the overlap of [a, a + al) and [b, b + bl), at least 0.
std::int64_t overlap(std::int64_t a, std::int64_t al, std::int64_t b, std::int64_t bl) {
  return std::max<std::int64_t>(0, std::min(a + al, b + bl) - std::max(a, b));
}

std::vector<MonitorRect> monitor_rects(IndicatorShell& shell) {
  std::vector<MonitorRect> out;
  for (const auto& m : shell.monitors()) out.push_back(monitor_rect(m));
  return out;
}

LogicalRect whole_monitor(const ShellMonitor& m) {
  // A zero, negative or NaN scale counts as 1, which also avoids dividing by zero.
  const double s = m.scale > 0 ? m.scale : 1.0;
  return LogicalRect{m.x / s, m.y / s, m.width / s, m.height / s};
}

PixelRect whole(const MonitorRect& m) { return PixelRect{m.x, m.y, m.width, m.height}; }

std::string border_window_label(std::size_t n) { return std::string(kBorderWindowPrefix) + std::to_string(n); }

void close_all(IndicatorShell& shell) {
  if (shell.has_window(kIndicatorWindow)) (void)shell.close(kIndicatorWindow);
  // Covers the numbered borders as well, however many the last placement made.
  for (const auto& label : shell.window_labels())
    if (is_border_label(label)) (void)shell.close(label);
}

}  // namespace

// 96 dpi is scale 1, so 1.25 gives 120. The result stays within 1 to 10000, which keeps the cast
// defined for any input.
std::uint32_t dpi_of_scale(double scale) {
  const double dpi = std::round(scale * 96.0);
  if (!(dpi >= 1.0)) return 1;  // NaN too
  if (dpi > 10000.0) return 10000;
  return static_cast<std::uint32_t>(dpi);
}

MonitorRect monitor_rect(const ShellMonitor& m) { return MonitorRect{m.x, m.y, m.width, m.height, dpi_of_scale(m.scale)}; }

std::optional<MonitorRect> monitor_of_area(const std::vector<MonitorRect>& monitors, const ScreenArea& area) {
  // An exact match wins at once; overlap is measured only when no monitor has the area's very
  // bounds.
  for (const auto& m : monitors)
    if (m.x == area.x && m.y == area.y && m.width == area.width && m.height == area.height) return m;
  std::optional<MonitorRect> best;
  std::int64_t best_overlap = 0;
  for (const auto& m : monitors) {
    const std::int64_t w = overlap(area.x, area.width, m.x, m.width);
    const std::int64_t h = overlap(area.y, area.height, m.y, m.height);
    // Each side is below 2^33: the product may pass 2^63 and saturates.
    const std::int64_t product =
        h != 0 && w > std::numeric_limits<std::int64_t>::max() / h ? std::numeric_limits<std::int64_t>::max() : w * h;
    // A positive overlap is required, so an area off every monitor gives nothing. With ">=", the
    // later monitor wins a tie.
    if (product > 0 && product >= best_overlap) {
      best_overlap = product;
      best = m;
    }
  }
  return best;
}

// Centres a w by h bar, given at 96 dpi, near the top of the monitor. The "+ 48" rounds to
// nearest. At 144 dpi a width of 200 becomes 28848 / 96 = 300 and the top gap of 6 becomes 9; on a
// monitor at x 1920 and 1920 wide, the bar starts at 1920 + 810 = 2730.
PixelRect bar_rect(const MonitorRect& m, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t d = m.dpi == 0 ? 1 : m.dpi;
  PixelRect r;
  r.width = static_cast<std::uint32_t>((std::uint64_t(w) * d + 48) / 96);
  r.height = static_cast<std::uint32_t>((std::uint64_t(h) * d + 48) / 96);
  const std::int64_t x = std::int64_t(m.x) + (std::int64_t(m.width) - std::int64_t(r.width)) / 2;
  // If the centred position does not fit 32 bits, the bar starts at the monitor's left edge.
  r.x = x > kI32Max || x < kI32Min ? m.x : static_cast<std::int32_t>(x);
  const std::int64_t y = std::int64_t(m.y) + std::int64_t((6 * d + 48) / 96);
  r.y = static_cast<std::int32_t>(std::min(y, kI32Max));
  return r;
}

std::optional<std::uint64_t> border_window_number(std::string_view label) {
  if (!label.starts_with(kBorderWindowPrefix)) return std::nullopt;
  std::string_view rest = label.substr(kBorderWindowPrefix.size());
  // One leading "+" is accepted, so "+2" and "2" after the prefix both give 2.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: the largest 64-bit
    // value still parses and one more gives nothing.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The logical counterpart of bar_rect. With scale 2, x 0 and a width of 3840 pixels, a bar of 200
// starts at (1920 - 200) / 2 = 860.
LogicalRect bar_on_primary(const ShellMonitor& p, std::uint32_t w, std::uint32_t h) {
  const double s = p.scale > 0 ? p.scale : 1.0;
  return LogicalRect{p.x / s + (p.width / s - double(w)) * 0.5, p.y / s + 6.0, double(w), double(h)};
}

void set_window_bounds(IndicatorShell& shell, std::string_view label, const PixelRect& rect, const MonitorRect& target) {
  const auto current = shell.current_monitor(label);
  // A window on another or an unknown monitor is first shrunk and moved over, so the real size is
  // applied once it is on the target. The size comes last in both cases.
  if (!current || !same_place(monitor_rect(*current), target)) {
    (void)shell.set_size(label, 1, 1);
    (void)shell.set_position(label, rect.x, rect.y);
  }
  (void)shell.set_position(label, rect.x, rect.y);
  (void)shell.set_size(label, rect.width, rect.height);
}

void sync_indicator(IndicatorShell& shell, IndicatorState& state) {
  bool wanted = false;
  {
    std::lock_guard lock(state.mutex);
    wanted = state.wanted;
  }
  // Closing also clears the fold, so the next indicator starts at full size.
  if (!wanted) {
    close_all(shell);
    std::lock_guard lock(state.mutex);
    state.folded = false;
    return;
  }
  // With the bar present there is nothing to create, so this is just a new placement.
  if (shell.has_window(kIndicatorWindow)) {
    place_indicator(shell, state);
    return;
  }
  const auto primary = shell.primary_monitor();
  if (!primary) return;
  // A window that cannot be made now is tried again at the next sync.
  if (!shell.has_window(kBorderWindow))
    (void)shell.create_window(IndicatorKind::border, kBorderWindow, whole_monitor(*primary));
  bool areas = false;
  if (!shell.has_window(kIndicatorWindow)) {
    {
      std::lock_guard lock(state.mutex);
      state.folded = false;
    }
    (void)shell.create_window(IndicatorKind::bar, kIndicatorWindow, bar_on_primary(*primary, kBarWidth, kBarHeight));
  }
  {
    std::lock_guard lock(state.mutex);
    areas = state.shown_area.has_value() || !state.window_areas.empty();
  }
  // Without any area, the windows keep the place on the primary monitor they were created with.
  if (areas) place_indicator(shell, state);
}

void place_indicator(IndicatorShell& shell, IndicatorState& state) {
  std::optional<ScreenArea> shown;
  std::vector<ScreenArea> windows;
  bool folded = false;
  {
    std::lock_guard lock(state.mutex);
    shown = state.shown_area;
    windows = state.window_areas;
    folded = state.folded;
  }
  const auto monitors = monitor_rects(shell);
  const auto primary = shell.primary_monitor();

  // Border n belongs to window area n. It frames the whole monitor that holds the area; when no
  // monitor overlaps, it frames the area itself at 96 dpi.
  for (std::size_t n = 0; n < windows.size(); ++n) {
    const auto& area = windows[n];
    const auto found = monitor_of_area(monitors, area);
    const MonitorRect target = found ? *found : MonitorRect{area.x, area.y, area.width, area.height, 96};
    const std::string label = border_window_label(n);
    if (!shell.has_window(label)) {
      const LogicalRect place = primary ? whole_monitor(*primary)
                                        : LogicalRect{double(area.x), double(area.y), double(area.width), double(area.height)};
      // A failed creation skips this border alone; the others are still placed.
      if (!shell.create_window(IndicatorKind::border, label, place)) continue;
    }
    set_window_bounds(shell, label, whole(target), target);
    if (folded) {
      (void)shell.hide(label);
    } else {
      (void)shell.show(label);
    }
  }
  for (const auto& label : shell.window_labels()) {
    const auto number = border_window_number(label);
    // Closes borders left from a longer list: with two areas, numbers 0 and 1 stay and 2 goes.
    // Labels without a number are left alone.
    if (number && *number >= windows.size()) (void)shell.close(label);
  }

  std::optional<MonitorRect> target;
  if (shown) target = monitor_of_area(monitors, *shown);
  // Nothing shown, or an area on no monitor, falls back to the primary. Without one, the main
  // border and the bar stay where they are.
  if (!target && primary) target = monitor_rect(*primary);
  if (!target) return;
  if (shell.has_window(kBorderWindow)) set_window_bounds(shell, kBorderWindow, whole(*target), *target);
  if (shell.has_window(kIndicatorWindow)) {
    const auto bar = folded ? bar_rect(*target, kFoldedWidth, kFoldedHeight) : bar_rect(*target, kBarWidth, kBarHeight);
    set_window_bounds(shell, kIndicatorWindow, bar, *target);
  }
}

bool fold_indicator(IndicatorShell& shell, IndicatorState& state, std::string_view caller, bool folded,
                    const std::function<bool()>& guest_publish) {
  // Only the bar window itself may fold the indicator.
  if (caller != kIndicatorWindow) return false;
  // Called for unfolding too, as it also publishes the view; just the folding is refused to a
  // guest.
  if (guest_publish) {
    const bool guest = guest_publish();
    // A guest's bar cannot be hidden.
    if (guest && folded) return false;
  }
  std::optional<ScreenArea> shown;
  {
    std::lock_guard lock(state.mutex);
    // Stored before any window changes, so a later place_indicator uses the same bar size and
    // border visibility.
    state.folded = folded;
    shown = state.shown_area;
  }
  for (const auto& label : shell.window_labels()) {
    if (!is_border_label(label)) continue;
    if (folded) {
      (void)shell.hide(label);
    } else {
      (void)shell.show(label);
    }
  }
  // The fold is remembered even without a bar, hence true.
  if (!shell.has_window(kIndicatorWindow)) return true;
  const std::uint32_t w = folded ? kFoldedWidth : kBarWidth;
  const std::uint32_t h = folded ? kFoldedHeight : kBarHeight;
  std::optional<MonitorRect> monitor;
  if (shown) monitor = monitor_of_area(monitor_rects(shell), *shown);
  if (monitor) {
    set_window_bounds(shell, kIndicatorWindow, bar_rect(*monitor, w, h), *monitor);
  } else if (const auto primary = shell.primary_monitor()) {
    (void)shell.set_logical_bounds(kIndicatorWindow, bar_on_primary(*primary, w, h));
  }
  return true;
}

void install_fold_indicator(CommandDispatcher& dispatcher, IndicatorShell& shell,
                            std::shared_ptr<IndicatorState> state,
                            std::function<std::shared_ptr<customer::AppState>()> app) {
  (void)dispatcher.set_body("fold_indicator", [&shell, state, app](Invoke invoke) {
    const auto* text = std::get_if<std::string>(&invoke.payload);
    auto args = CommandArguments::parse(invoke.command, text ? *text : std::string());
    if (!args.ok()) {
      invoke.resolver.reject(args.error().text);
      return;
    }
    auto folded = args.value().get<bool>("folded");
    if (!folded.ok()) {
      invoke.resolver.reject(folded.error().text);
      return;
    }
    std::function<bool()> guest_publish;
    if (auto customer = app ? app() : nullptr) {
      guest_publish = [customer] {
        // The guest flag is read before publishing, and fold_indicator decides on that value.
        const bool guest = customer->with_state([](customer::CustomerState& s) { return s.guest.has_value(); });
        customer->publish_view_if_changed();
        return guest;
      };
    }
    (void)fold_indicator(shell, *state, invoke.window_label, folded.value(), guest_publish);
    invoke.resolver.resolve(nullptr);
  });
}

}  // namespace vq::app::shell
