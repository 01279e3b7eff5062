#include "desktop_shell.hpp"

#include <nlohmann/json.hpp>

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
  auto sink = [resolver = call.resolver](bool ok, nlohmann::json value) {
    const std::string text = value.dump();
    if (ok) {
      resolver.resolve(text);
    } else {
      resolver.reject(text);
    }
  };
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
  if (!shell_.create_window(std::move(o))) return false;
  mark_own_window(shell_, spec.label, true);
  return true;
}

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

}  // namespace vq::app::desktop
