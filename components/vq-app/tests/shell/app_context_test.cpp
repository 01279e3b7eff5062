/*
 * Pins the names, version, main window settings and content security policy of the app shell to
 * literal values, so a change to one of them has to be made here too. The policy is built as a
 * list of directives from an API URL and is checked in two ways: joined into one text, and by its
 * last directive, the one whose sources follow that URL.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vq-app/shell/app_context.hpp"

namespace {

using namespace vq::app::shell;

TEST(AppContext, CarriesTheAppsNamesAndVersion) {
  EXPECT_EQ(kProductName, "Velmarquin Unattended");
  EXPECT_EQ(kMainProgramName, "Velmarquin");
  EXPECT_EQ(kAppVersion, "0.1.5");
  EXPECT_EQ(app_version(), "0.1.5");  // a program file packaging has not stamped
  EXPECT_EQ(kAppSemanticVersion, (SemanticVersion{0, 1, 5}));
  EXPECT_EQ(kCapabilityIdentifier, "vq-app");
  EXPECT_EQ(kCapabilityDescription,
            "Velmarquin Ready Help: the customer's window, consent screen, indicator and kill hotkey");
}

TEST(AppContext, TheMainWindowIsConfiguredAsDocumented) {
  const auto& w = kMainWindowSettings;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Velmarquin Ready Help");
  EXPECT_EQ(w.width, 480u);
  EXPECT_EQ(w.height, 660u);
  EXPECT_EQ(w.min_width, 400u);
  EXPECT_EQ(w.min_height, 520u);
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.resizable && w.minimizable && w.closable && w.decorated && w.visible && w.focused);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_TRUE(w.shown_in_taskbar);
}

TEST(ContentSecurityPolicy, HasSevenDirectivesWithTheAppHostFromTheApiUrl) {
  // The path /api is dropped; only the host reaches connect-src, once for https and once for wss.
  const auto directives = content_security_policy("https://help.example.test/api");
  ASSERT_EQ(directives.size(), 7u);
  EXPECT_EQ(policy_text(directives),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
            "media-src 'self' blob:; font-src 'self'; "
            "connect-src https://help.example.test wss://help.example.test");
  // Browsers ignore a directive that repeats an earlier name, so a set as large as the list shows
  // that none is lost that way.
  std::set<std::string> names;
  for (const auto& d : directives) names.insert(d.name);
  EXPECT_EQ(names.size(), 7u);
}

TEST(ContentSecurityPolicy, ConnectSourcesFollowTheApiUrl) {
  const struct {
    std::optional<std::string_view> api_url;
    const char* connect;
  } cases[] = {
      {std::nullopt, "'none'"},
      {"https://Help.Example.test:8443/api", "https://help.example.test:8443 wss://help.example.test:8443"},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080 wss://127.0.0.1:8080"},
      {"https://[::1]:9000/api", "https://[::1]:9000 wss://[::1]:9000"},
      // Anything that could break out of the directive, or is no web URL, adds nothing.
      {"https://evil.test; script-src *", "'none'"},
      {"https://user@help.example.test/api", "'none'"},
      {"https://help.example.test:/api", "'none'"},
      {"https://help.example.test:80a/api", "'none'"},
      {"ftp://help.example.test", "'none'"},
      {"https:///api", "'none'"},
      {"", "'none'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_url.value_or("(none)")));
    const auto directives = content_security_policy(c.api_url);
    // connect-src has to stay last, because its sources are read through back().
    ASSERT_EQ(directives.back().name, "connect-src");
    EXPECT_EQ(directives.back().sources, c.connect);
  }
}

}  // namespace
