/*
 * Compares the desktop shell's permission table, its start-up context and the options of its
 * indicator windows with fixed expectations. One table is built on first use and shared read-only
 * by the table tests, which check it against the documented commands and against chosen triples of
 * command, window label and page origin. The remaining tests build their own context or options
 * and compare the returned values field by field, so no test depends on another having run first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "../shell/documented_commands.hpp"
#include "desktop_shell.hpp"
#include "vq-app/shell/app_context.hpp"
#include "vq-app/shell/command_table.hpp"
#include "vq-shell/permissions.hpp"

namespace {

using namespace vq::app::shell;
using namespace vq::app::shell::testing;
using vq::app::desktop::desktop_shell_context;
using vq::app::desktop::shell_permissions;
using vq::shell::CallCheck;

// The local static is built on the first call and lives until the program ends, so the reference
// stays valid in every test. It is const because the tests share it.
const vq::shell::PermissionTable& table() {
  static const vq::shell::PermissionTable t = shell_permissions();
  return t;
}

CallCheck check(std::string_view command, std::string_view window, bool app_origin) {
  return vq::shell::check_call(table(), command, window, app_origin);
}

// The loop alone would miss an entry that is in the table but not documented; the size check
// catches that. A command added to the table therefore changes this 54 and the one in the context
// test too.
TEST(PermissionTable, TheShellGetsEveryCommandAndItsOwnPermissionsApart) {
  EXPECT_EQ(table().commands.size(), 54u);
  for (const auto& [name, expected] : documented_commands()) EXPECT_EQ(table().commands.count(name), 1u) << name;
  for (auto own : {kListenPermission, kUnlistenPermission, kCloseWindowPermission}) {
    EXPECT_EQ(table().commands.count(std::string(own)), 0u) << own;
  }
  // These are vectors, so order counts as well as content. The indicator is in the first list
  // only: it may listen but not close.
  const std::vector<std::string> listeners{"main", "indicator", "technician", "session-*"};
  const std::vector<std::string> closers{"main", "technician", "session-*"};
  EXPECT_EQ(table().listen_windows, listeners);
  EXPECT_EQ(table().close_windows, closers);
}

TEST(PermissionTable, AdmitsEveryWindowKindToExactlyItsCommands) {
  for (const auto& window : kWindowCases) {
    SCOPED_TRACE("window \"" + window.label + "\"");
    int allowed_count = 0;
    for (const auto& [name, expected] : documented_commands()) {
      // `windows` is a set of bits, so one command can be open to several kinds of window. A
      // window case without bits is expected to get no command.
      const bool allowed = (expected.windows & window.windows) != 0;
      allowed_count += allowed;
      EXPECT_EQ(check(name, window.label, true),
                allowed ? CallCheck::allowed : CallCheck::not_allowed)
          << name;
    }
    // These counts are written out apart from the documented list, so an edit to a command's
    // window bits shows up here even when table and list agree. 27, 3 and 26 add up to 56, more
    // than the 54 entries, because kinds share commands.
    const int documented_count = window.windows == kMain ? 27 : window.windows == kIndicator ? 3
                                                            : window.windows == kConsole   ? 26
                                                                                           : 0;
    EXPECT_EQ(allowed_count, documented_count);
  }
}


// Session labels are matched by their prefix, not as UUIDs: "session-notauuid" gets the same
// rights as a real session.
TEST(PermissionTable, GrantsListeningAndClosingToTheDocumentedWindows) {
  const struct {
    std::string label;
    bool listen;
    bool close;
  } cases[] = {
      {"main", true, true},
      {"indicator", true, false},
      {"technician", true, true},
      {kSessionUuid, true, true},
      {"session-notauuid", true, true},
      {"notices", false, false},
      {"border-window-1", false, false},
      {"border", false, false},
  };
  const auto expect = [](bool allowed) { return allowed ? CallCheck::allowed : CallCheck::not_allowed; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(expect(may_listen(table(), c.label, true)), expect(c.listen));
    EXPECT_EQ(expect(may_close(table(), c.label, true)), expect(c.close));
    // With the origin flag false even "main", granted both rights above, gets neither.
    EXPECT_FALSE(may_listen(table(), c.label, false));
    EXPECT_FALSE(may_close(table(), c.label, false));
  }
}


// The two refusals differ: a name without an entry is `not_found` whatever the origin, while a
// known command from the wrong window or page is `not_allowed`. Nothing needs to follow the
// session prefix, so "session-" alone may call "app_config".
TEST(PermissionTable, RefusesUnknownNamesAndForeignPages) {
  const struct {
    const char* name;
    const char* label;
    bool app_origin;
    CallCheck result;
  } cases[] = {
      {"get_view", "indicator", true, CallCheck::allowed},
      {"decide", "indicator", true, CallCheck::not_allowed},
      {"submit_code", "session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", true, CallCheck::not_allowed},
      {"auth_login", "main", true, CallCheck::not_allowed},
      // Names are compared byte for byte.
      {"Get_view", "main", true, CallCheck::not_found},
      {"GET_VIEW", "main", true, CallCheck::not_found},
      {"get_view ", "main", true, CallCheck::not_found},
      {" get_view", "main", true, CallCheck::not_found},
      {"", "main", true, CallCheck::not_found},
      {"no_such_command", "technician", true, CallCheck::not_found},
      // A page of another origin is refused whatever its window and call.
      {"get_view", "main", false, CallCheck::not_allowed},
      {"core:listen", "main", true, CallCheck::not_found},  // the shell's own, not a command
      // A name without an entry is not found, from any page.
      {"no_such_command", "main", false, CallCheck::not_found},
      // Window labels are compared as given.
      {"get_view", "Main", true, CallCheck::not_allowed},
      {"get_view", "main ", true, CallCheck::not_allowed},
      {"app_config", "Session-x", true, CallCheck::not_allowed},
      {"app_config", "session-", true, CallCheck::allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from \"" + c.label + "\"");
    EXPECT_EQ(check(c.name, c.label, c.app_origin), c.result);
  }
  EXPECT_EQ(refusal_text(CallCheck::not_allowed), "not allowed");
  EXPECT_EQ(refusal_text(CallCheck::not_found), "not found");
  // The lookup itself neither trims nor folds case, so the exact match does not depend on the
  // checks around it.
  EXPECT_EQ(find_command("get_view "), nullptr);
  EXPECT_EQ(find_command("Get_view"), nullptr);
}


TEST(ShellContext, CarriesThePolicyTheMainWindowAndTheTable) {
  // The context holds the address of the content, not a copy, so the content has to outlive it.
  static const vq::shell::EmbeddedContent content{};
  const auto c = desktop_shell_context(content, std::string_view("https://app.velmarquin.test/api"));
  EXPECT_EQ(c.content, &content);
  EXPECT_EQ(c.app_name, "Velmarquin");
  EXPECT_EQ(c.version, "0.1.5");
  EXPECT_EQ(c.window_icon, "/logo.png");  // one of the embedded files
  EXPECT_TRUE(c.system_plugins_only);
  EXPECT_EQ(c.policy.size(), 7u);
  EXPECT_EQ(c.policy.at("default-src"), "'none'");
  EXPECT_EQ(c.policy.at("script-src"), "'self'");
  // Only the host of the server address is kept, once for https and once for wss; the "/api" path
  // is dropped.
  EXPECT_EQ(c.policy.at("connect-src"),
            "https://app.velmarquin.test wss://app.velmarquin.test");
  EXPECT_EQ(c.permissions.commands.size(), 54u);

  // Without a server address the page may connect nowhere, instead of the directive being left
  // out.
  const auto none = desktop_shell_context(content, std::nullopt);
  EXPECT_EQ(none.policy.at("connect-src"), "'none'");

  ASSERT_TRUE(c.main_window.has_value());
  const auto& m = *c.main_window;
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.page, "index.html");
  EXPECT_EQ(m.title, "Velmarquin Ready Help");
  EXPECT_EQ(std::tuple(m.width, m.height, m.min_width, m.min_height), std::tuple(480, 660, 400, 520));
  EXPECT_TRUE(m.centered);
  EXPECT_FALSE(m.maximizable);
  EXPECT_FALSE(m.always_on_top);
  EXPECT_FALSE(m.overlay);
  EXPECT_TRUE(m.visible);
  EXPECT_TRUE(m.focused);
  EXPECT_TRUE(m.filter_navigation);
}

}  // namespace

TEST(IndicatorWindowOptions, TheBarTakesClicksWithoutFocusAndTheFrameIsClickThrough) {
  using vq::app::desktop::indicator_window_options;
  const auto bar = indicator_window_options(IndicatorKind::bar, "indicator", LogicalRect{320, 6, 640, 44});
  EXPECT_EQ(bar.page, "indicator.html");
  EXPECT_EQ(bar.title, "Velmarquin session");
  EXPECT_EQ(bar.width, 640);
  EXPECT_EQ(bar.height, 44);
  EXPECT_TRUE(bar.always_on_top && bar.frameless);
  // The `||` makes one set flag enough to fail, so all four must be false. The bar starts hidden
  // and unfocused.
  EXPECT_FALSE(bar.overlay || bar.focused || bar.visible || bar.maximizable);

  // Sizes go to the nearest whole number: 1280.4 becomes 1280 and 799.6 becomes 800, where cutting
  // off would give 799.
  const auto frame = indicator_window_options(IndicatorKind::border, "border-window-0", LogicalRect{0, 0, 1280.4, 799.6});
  EXPECT_EQ(frame.label, "border-window-0");
  EXPECT_EQ(frame.page, "border.html");
  EXPECT_EQ(frame.title, "Velmarquin screen sharing border");
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(frame.height, 800);
  EXPECT_TRUE(frame.always_on_top && frame.overlay);
  EXPECT_FALSE(frame.frameless || frame.focused || frame.visible);
}
