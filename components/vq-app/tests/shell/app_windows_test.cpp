/*
 * Checks how the console, notices and support windows are opened or brought forward, with a fake
 * handle that records the calls in order. An opener raises the window that already has its label
 * and otherwise builds one from a WindowSpec. A route for the console is encoded first and then
 * goes into the address of a new window or into a script run in an open one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_app_handle.hpp"
#include "vq-app/shell/app_windows.hpp"

namespace {

using namespace vq::app::shell;
using vq::app::shell::testing::FakeAppHandle;
using Calls = std::vector<std::string>;

TEST(Routes, StayInsideTheFragment) {
  // One leading # is taken off and put back, so a missing one is added and a second one counts as
  // data: ##/x becomes #%23/x. Slashes, letters, digits and hyphens stay, and a non-ASCII
  // character is encoded byte by byte, so the two bytes C3 A9 become %C3%A9.
  const struct {
    const char* route;
    const char* encoded;
  } cases[] = {
      {"#/this-computer", "#/this-computer"},
      {"/this-computer", "#/this-computer"},
      {"", "#"},
      {"#", "#"},
      {"#/sessions/3f2b8c1e-9d4a", "#/sessions/3f2b8c1e-9d4a"},
      {"#/a b?c=d&e", "#/a%20b%3Fc%3Dd%26e"},
      {"#/x'; alert(1); '", "#/x%27%3B%20alert%281%29%3B%20%27"},
      {"#/\"</script>", "#/%22%3C/script%3E"},
      {"#/line\nbreak\\", "#/line%0Abreak%5C"},
      {"##/x", "#%23/x"},
      {"#/\xC3\xA9", "#/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_route(c.route), c.encoded) << c.route;

  // The script carries the encoded route as one JSON string.
  const std::string script = route_script("#/x'\"; location='https://evil.test'");
  // Both kinds of quote arrive as %27 and %22, so nothing in the route can end the string literal
  // early.
  EXPECT_EQ(script, "location.hash = \"#/x%27%22%3B%20location%3D%27https%3A//evil.test%27\";");
}

TEST(TechnicianWindow, OpensOnceAndHidesTheSupportWindow) {
  FakeAppHandle app;
  app.windows = {"main"};
  ASSERT_TRUE(open_technician_window(app, std::nullopt));
  ASSERT_EQ(app.built.size(), 1u);
  const WindowSpec& spec = app.built[0];
  EXPECT_EQ(spec.label, "technician");
  EXPECT_EQ(spec.page, "console/index.html");
  EXPECT_EQ(spec.title, "Velmarquin");
  EXPECT_EQ(std::tuple(spec.width, spec.height, spec.min_width, spec.min_height), std::tuple(1280, 820, 900, 600));
  // The order matters: main is hidden only once the new window has been built, so the user is not
  // left without a window.
  EXPECT_EQ(app.calls, (Calls{"build technician", "hide main"}));

  // Again: the open window comes forward, nothing new is built, the support window is hidden again.
  app.calls.clear();
  ASSERT_TRUE(open_technician_window(app, std::nullopt));
  EXPECT_EQ(app.built.size(), 1u);
  EXPECT_EQ(app.calls, (Calls{"unminimize technician", "focus technician", "hide main"}));

  // With a route, the open page moves to it without a reload.
  app.calls.clear();
  ASSERT_TRUE(open_technician_window(app, kThisComputerRoute));
  EXPECT_EQ(app.calls, (Calls{"script location.hash = \"#/this-computer\"; technician", "unminimize technician",
                              "focus technician", "hide main"}));
}

TEST(TechnicianWindow, ANewWindowStartsAtTheRouteAndAFailedBuildLeavesTheSupportWindow) {
  FakeAppHandle app;
  app.windows = {"main"};
  ASSERT_TRUE(open_technician_window(app, kThisComputerRoute));
  // No page is loaded yet that could run a script, so the route travels in the address.
  EXPECT_EQ(app.built.at(0).page, "console/index.html#/this-computer");

  FakeAppHandle failing;
  failing.windows = {"main"};
  failing.fail_builds = true;
  EXPECT_FALSE(open_technician_window(failing, std::nullopt));
  // There is no "hide main" after the failed build, so the support window stays usable.
  EXPECT_EQ(failing.calls, (Calls{"build technician"}));
}

TEST(NoticesWindow, OpensOnceThenComesForward) {
  FakeAppHandle app;
  app.windows = {"main"};
  ASSERT_TRUE(open_notices(app));
  ASSERT_EQ(app.built.size(), 1u);
  EXPECT_EQ(app.built[0].label, "notices");
  EXPECT_EQ(app.built[0].page, "third-party-notices.txt");
  EXPECT_EQ(app.built[0].title, "Open-source notices");
  EXPECT_EQ(std::tuple(app.built[0].width, app.built[0].height, app.built[0].min_width, app.built[0].min_height),
            std::tuple(760, 640, 400, 300));
  app.calls.clear();
  ASSERT_TRUE(open_notices(app));
  EXPECT_EQ(app.calls, (Calls{"unminimize notices", "focus notices"}));  // the support window stays

  FakeAppHandle failing;
  failing.fail_builds = true;
  EXPECT_FALSE(open_notices(failing));
}

TEST(BringForward, TheConsoleWinsOverTheSupportWindow) {
  // show comes first here, a call the openers do without. Just technician and main are looked for,
  // in that order, so a lone notices window gives no calls.
  const struct {
    std::set<std::string> windows;
    Calls calls;
  } cases[] = {
      {{"main", "technician"}, {"show technician", "unminimize technician", "focus technician"}},
      {{"main"}, {"show main", "unminimize main", "focus main"}},
      {{"notices"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    FakeAppHandle app;
    app.windows = c.windows;
    bring_window_forward(app);
    EXPECT_EQ(app.calls, c.calls);
  }
}

TEST(PrivacyPage, IsOnThePublicSite) {
  // Exactly one slash joins site and path, whether or not the site ends in one.
  EXPECT_EQ(privacy_page_url("https://velmarquin.example"), "https://velmarquin.example/legal/privacy/");
  EXPECT_EQ(privacy_page_url("https://velmarquin.example/"), "https://velmarquin.example/legal/privacy/");
}

}  // namespace
