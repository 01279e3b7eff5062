/*
 * Translates between the app's own descriptions of windows, permissions and calls and the types of
 * the web-view shell. For start-up, the app's fixed tables are copied into one AppContext. After
 * that, page calls go through app_invoke towards the app's dispatcher, while window requests go
 * the other way, through ShellAppHandle and ShellIndicatorWindows. Windows the person can press on
 * are also entered in a process-wide set of own windows, which needs a native handle and so comes
 * after creation.
 */
#include "desktop_shell.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "vq-app/shell/app_context.hpp"
#include "vq-app/shell/command_table.hpp"
#include "vq-input/own_windows.hpp"

namespace vq::app::desktop {

namespace {

std::vector<std::string> patterns(std::span<const std::string_view> windows) {
  return {windows.begin(), windows.end()};
}

}  // namespace

vq::shell::PermissionTable shell_permissions() {
  vq::shell::PermissionTable table;
  for (const auto& entry : app::shell::permission_table()) {
    if (entry.identifier == app::shell::kListenPermission) {
      table.listen_windows = patterns(entry.windows);
    } else if (entry.identifier == app::shell::kUnlistenPermission) {
      // Listening and stopping go together in the shell's bridge.
    } else if (entry.identifier == app::shell::kCloseWindowPermission) {
      table.close_windows = patterns(entry.windows);
    } else {
      // An identifier not picked out above is taken as a command name, so a new permission that is
      // not a command needs its own branch.
      table.commands.emplace(std::string(entry.identifier), patterns(entry.windows));
    }
  }
  return table;
}

vq::shell::WindowOptions main_window_options() {
  const auto& s = app::shell::kMainWindowSettings;
  vq::shell::WindowOptions o;
  o.label = std::string(s.label);
  o.page = std::string(s.page);
  o.title = std::string(s.title);
  o.width = int(s.width);
  o.height = int(s.height);
  o.min_width = int(s.min_width);
  o.min_height = int(s.min_height);
  o.centered = s.centered;
  o.maximizable = s.maximizable;
  o.always_on_top = s.always_on_top;
  o.visible = s.visible;
  o.focused = s.focused;
  return o;
}

vq::shell::AppContext desktop_shell_context(const vq::shell::EmbeddedContent& content,
                                            std::optional<std::string_view> api_url) {
  vq::shell::AppContext c;
  c.app_name = std::string(app::shell::kMainProgramName);
  c.version = std::string(app::shell::app_version());
  c.window_icon = std::string(app::shell::kWindowIconPath);
  // Only the address is kept, so the content has to outlive this context and whatever still uses
  // the pointer.
  c.content = &content;
  for (const auto& directive : app::shell::content_security_policy(api_url)) {
    c.policy.emplace(directive.name, directive.sources);
  }
  c.permissions = shell_permissions();
  c.main_window = main_window_options();
  c.system_plugins_only = true;
  return c;
}

app::shell::Invoke app_invoke(const vq::shell::Invoke& call) {
  // The sink holds its own copy of the resolver, so an answer can be given after `call` is gone.
  // Values travel as JSON text: the string done is sent with its quotes, and a null value as the
  // word null.
  auto sink = [resolver = call.resolver](bool ok, nlohmann::json value) {
    const std::string text = value.dump();
    if (ok) {
      resolver.resolve(text);
    } else {
      resolver.reject(text);
    }
  };
  // A raw body takes the place of the JSON payload; when one is present, call.payload is not
  // passed on.
  if (call.raw) {
    app::shell::RawBody raw{call.raw->body, call.raw->headers};
    return app::shell::Invoke{call.command, std::move(raw), call.window, app::shell::Resolver(std::move(sink))};
  }
  return app::shell::Invoke{call.command, call.payload, call.window, app::shell::Resolver(std::move(sink))};
}

bool ShellAppHandle::build_window(const app::shell::WindowSpec& spec) {
  vq::shell::WindowOptions o;
  o.label = spec.label;
  o.page = spec.page;
  o.title = spec.title;
  o.width = spec.width;
  o.height = spec.height;
  o.min_width = spec.min_width;
  o.min_height = spec.min_height;
  o.filter_navigation = true;  // new-window requests are always refused by the shell
  // The hook is copied into the window's options here, so it must be set before the window is
  // built; setting it later changes nothing for windows that already exist. on_built, in contrast,
  // is read after creation.
  if (on_page_load_started) {
    o.on_page_load_started = [hook = on_page_load_started](std::string_view label) { hook(label); };
  }
  // A failed creation ends here, so neither the own-window mark nor on_built ever refers to a
  // window that was not made.
  if (!shell_.create_window(std::move(o))) return false;
  mark_own_window(shell_, spec.label, true);
  if (on_built) on_built(spec.label);
  return true;
}

// The set is keyed by the native handle, not the label. Without a handle nothing changes, so a
// window has to be unmarked while the shell can still resolve its label.
void mark_own_window(vq::shell::Shell& shell, std::string_view label, bool own) {
  const auto handle = shell.native_handle(label);
  if (!handle) return;
  const auto window = static_cast<std::uint32_t>(*handle);
  if (own) {
    vq::input::process_own_windows()->add(window);
  } else {
    vq::input::process_own_windows()->remove(window);
  }
}

namespace {

app::shell::ShellMonitor shell_monitor(const vq::shell::Monitor& m) {
  // Negative sizes are raised to 0 before the unsigned cast, which would turn -1 into 4294967295.
  // The origin stays signed.
  return app::shell::ShellMonitor{m.area.x, m.area.y, std::uint32_t(std::max(0, m.area.width)),
                                  std::uint32_t(std::max(0, m.area.height)), m.scale};
}

// Rounds each value by itself to the nearest integer, halves away from zero: 10.5 becomes 11 and
// -10.5 becomes -11. Creation and later moves share it, so the same logical place gives the same
// pixels.
vq::shell::Rect rounded(const app::shell::LogicalRect& r) {
  return vq::shell::Rect{int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)),
                         int(std::lround(r.height))};
}

}  // namespace

vq::shell::WindowOptions indicator_window_options(app::shell::IndicatorKind kind, std::string_view label,
                                                  app::shell::LogicalRect place) {
  const bool bar = kind == app::shell::IndicatorKind::bar;
  vq::shell::WindowOptions o;
  o.label = std::string(label);
  o.page = std::string(bar ? app::shell::kIndicatorPage : app::shell::kBorderPage);
  o.title = std::string(bar ? app::shell::kIndicatorTitle : app::shell::kBorderTitle);
  const auto r = rounded(place);
  // A size that rounds to nothing still asks for one unit: 0.4 rounds to 0 and becomes 1. The
  // options carry no position; create_window sets that afterwards.
  o.width = std::max(1, r.width);
  o.height = std::max(1, r.height);
  o.always_on_top = true;
  o.maximizable = false;
  o.frameless = bar;
  o.overlay = !bar;
  // The colour below is set for both kinds, but the bar's width of 0 leaves it no frame.
  o.frame_width = bar ? 0 : app::shell::kBorderFrameWidth;
  o.frame_color = std::string(app::shell::kBorderFrameColor);
  o.focused = false;
  o.visible = false;
  return o;
}

std::optional<app::shell::ShellMonitor> ShellIndicatorWindows::primary_monitor() {
  auto m = shell_.primary_monitor();
  if (!m) return std::nullopt;
  return shell_monitor(*m);
}

std::vector<app::shell::ShellMonitor> ShellIndicatorWindows::monitors() {
  std::vector<app::shell::ShellMonitor> out;
  for (const auto& m : shell_.monitors()) out.push_back(shell_monitor(m));
  return out;
}

std::optional<app::shell::ShellMonitor> ShellIndicatorWindows::current_monitor(std::string_view label) {
  auto m = shell_.current_monitor(label);
  if (!m) return std::nullopt;
  return shell_monitor(*m);
}

bool ShellIndicatorWindows::create_window(app::shell::IndicatorKind kind, std::string_view label,
                                          app::shell::LogicalRect place) {
  // The window is created hidden, then placed, then shown, so it does not appear first at a
  // default position.
  if (!shell_.create_window(indicator_window_options(kind, label, place))) return false;
  (void)shell_.set_bounds(label, rounded(place));
  (void)shell_.show(label);
  // Injected presses never land on the bar's buttons; the frames take no presses at all.
  if (kind == app::shell::IndicatorKind::bar) mark_own_window(shell_, label, true);
  // True means that the window exists; the results of placing and showing it are not reported.
  return true;
}

bool ShellIndicatorWindows::set_logical_bounds(std::string_view label, app::shell::LogicalRect bounds) {
  return shell_.set_bounds(label, rounded(bounds));
}

bool ShellIndicatorWindows::close(std::string_view label) {
  const std::string key(label);
  // The label is in the set only while shell_.close runs, so closing() is true just for code
  // reached during that call, such as a window-event handler asking whether this close is the
  // object's own.
  closing_.insert(key);
  const bool closed = shell_.close(label);
  // Erased whether or not the close succeeded, so a window that stayed open is not taken for one
  // still being closed.
  closing_.erase(key);
  return closed;
}

}  // namespace vq::app::desktop
