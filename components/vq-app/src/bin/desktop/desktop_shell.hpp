// The desktop app on the web-view shell: the shell's start values made from the app's
// fixed context, and the app's view of the shell (AppHandle) over it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vq-app/shell/app_windows.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/indicator_windows.hpp"
#include "vq-shell/shell.hpp"

namespace vq::app::desktop {

// Which window may call which command, listen for events or close itself.
vq::shell::PermissionTable shell_permissions();
// The support window as the shell creates it when it starts.
vq::shell::WindowOptions main_window_options();
// Everything the shell starts with; the product host in the policy comes from the API
// base URL of a valid configuration.
vq::shell::AppContext desktop_shell_context(const vq::shell::EmbeddedContent& content,
                                            std::optional<std::string_view> api_url);

// A page's call as the app's dispatcher takes it; the answer goes back through the
// shell's resolver.
app::shell::Invoke app_invoke(const vq::shell::Invoke& call);

// Injected input refuses to press on the app's own windows (the person's questions among
// them): each window is marked as ours while it is open.
void mark_own_window(vq::shell::Shell& shell, std::string_view label, bool own);

class ShellAppHandle final : public app::shell::AppHandle {
 public:
  explicit ShellAppHandle(vq::shell::Shell& shell) : shell_(shell) {}
  bool has_window(std::string_view label) const override { return shell_.has_window(label); }
  bool build_window(const app::shell::WindowSpec& spec) override;
  bool show(std::string_view label) override { return shell_.show(label); }
  bool hide(std::string_view label) override { return shell_.hide(label); }
  bool focus(std::string_view label) override { return shell_.focus(label); }
  bool unminimize(std::string_view label) override { return shell_.unminimize(label); }
  bool run_script(std::string_view label, std::string_view script) override {
    return shell_.run_script(label, script);
  }
  std::optional<std::uint64_t> native_handle(std::string_view label) const override {
    return shell_.native_handle(label);
  }
  void post(std::function<void()> task) override { shell_.post(std::move(task)); }
  void exit(int code) override { shell_.exit(code); }
  bool open_external(std::string_view url) override { return shell_.open_external(url); }
  void emit(std::string event, std::string json, std::vector<std::string> labels) override {
    shell_.emit(std::move(event), std::move(json), std::move(labels));
  }
  bool set_title(std::string_view label, std::string_view title) override { return shell_.set_title(label, title); }
  bool request_attention(std::string_view label, bool critical) override {
    return shell_.request_attention(label, critical);
  }

  // Told of every window it builds, and of each page load that starts in one of them.
  std::function<void(std::string_view label)> on_built;
  std::function<void(std::string_view label)> on_page_load_started;

 private:
  vq::shell::Shell& shell_;
};

// The indicator bar and the screen frames on the shell. Windows it closes itself are let go by
// the window-event handler (closing()), while a user's request to close one is refused.
class ShellIndicatorWindows final : public app::shell::IndicatorShell {
 public:
  explicit ShellIndicatorWindows(vq::shell::Shell& shell) : shell_(shell) {}
  std::optional<app::shell::ShellMonitor> primary_monitor() override;
  std::vector<app::shell::ShellMonitor> monitors() override;
  std::optional<app::shell::ShellMonitor> current_monitor(std::string_view label) override;
  bool has_window(std::string_view label) override { return shell_.has_window(label); }
  std::vector<std::string> window_labels() override { return shell_.window_labels(); }
  bool create_window(app::shell::IndicatorKind kind, std::string_view label, app::shell::LogicalRect place) override;
  bool set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    return shell_.set_position(label, x, y, true);
  }
  bool set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override {
    return shell_.set_size(label, int(width), int(height), true);
  }
  bool set_logical_bounds(std::string_view label, app::shell::LogicalRect bounds) override;
  bool show(std::string_view label) override { return shell_.show(label); }
  bool hide(std::string_view label) override { return shell_.hide(label); }
  bool close(std::string_view label) override;
  // Main thread: whether the window is being closed by this object.
  bool closing(std::string_view label) const { return closing_.count(std::string(label)) > 0; }

 private:
  vq::shell::Shell& shell_;
  std::set<std::string> closing_;
};

// The indicator's window options: the bar (frameless, on top, never focused) or a frame
// (transparent, on top, click-through), created hidden so they are placed before they show.
vq::shell::WindowOptions indicator_window_options(app::shell::IndicatorKind kind, std::string_view label,
                                                  app::shell::LogicalRect place);

}  // namespace vq::app::desktop
