/*
 * Drives DesktopApp through a fake shell handle that records exits, built windows and other calls.
 * run_app_setup() creates the shared state, and window events and commands are then tried against
 * it, some events also before it exists. The give_help and open_notices commands post their window
 * work, which takes effect only when run_posted() plays the main thread. The last test goes
 * through a real handover between two starts of the app.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "fake_app_handle.hpp"
#include "runtime_folder.hpp"
#include "vq-app/shell/app_setup.hpp"

namespace {

using vq::app::shell::testing::RuntimeFolder;

using namespace vq::app::shell;
using namespace std::chrono_literals;
using vq::app::shell::testing::FakeAppHandle;
using Calls = std::vector<std::string>;

// The part after session- is a UUID, which makes this label a console window; session-notauuid
// below is not one and stays open.
const std::string kSessionWindow = "session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b";

// Time stands still until a test moves now, so elapsed milliseconds compare exactly. The returned
// function points back to this object, which must therefore outlive the DesktopApp that reads it.
struct VirtualClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  DesktopApp::Clock clock() {
    return [this] { return now; };
  }
};

vq::app::AppConfig config() {
  vq::app::AppConfig c;
  c.api_url = "https://help.example.test/api";
  c.signal_url = "wss://help.example.test/api/signal";
  return c;
}

// Sets no instance handles, so no activation waiter starts. With configured false, config keeps
// its default, which reports not ok.
AppSetup plain_setup(bool configured = true) {
  AppSetup setup;
  if (configured) setup.config = config();
  return setup;
}

TEST(AppSetup, KeepsTheConfigurationAndItsUrlCopies) {
  FakeAppHandle shell;
  VirtualClock time;
  DesktopApp app(shell, "https://velmarquin.example", time.clock());
  EXPECT_EQ(app.state(), nullptr);
  app.run_app_setup(plain_setup());
  auto state = app.state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->api_url, "https://help.example.test/api");
  EXPECT_EQ(state->signal_url, "wss://help.example.test/api/signal");
  EXPECT_TRUE(state->config.ok());
  EXPECT_EQ(state->created, time.now);
  // The gate starts out open: until set_exit_now(false) is called, closing the support window ends
  // the app at once.
  EXPECT_TRUE(state->exit_gate->exit_now());
  EXPECT_FALSE(app.activation_waiter_running());  // no instance objects, no waiter

  // A second setup changes nothing.
  app.run_app_setup(plain_setup(false));
  // The pointer itself is compared, so code that already holds the state keeps the live one, and
  // the empty second configuration does not replace the first.
  EXPECT_EQ(app.state(), state);

  DesktopApp unconfigured(shell, "https://velmarquin.example", time.clock());
  unconfigured.run_app_setup(plain_setup(false));
  EXPECT_FALSE(unconfigured.state()->api_url.has_value());
  EXPECT_FALSE(unconfigured.state()->signal_url.has_value());
  EXPECT_FALSE(unconfigured.state()->config.ok());
}

TEST(WindowEvents, WhatClosingEachWindowMeans) {
  // closes is the expected return value, where true lets the window close; exits tells whether the
  // app ends with code 0.
  const struct {
    std::string label;
    bool closes;
    bool exits;
  } cases[] = {
      {"technician", true, true},
      {kSessionWindow, true, false},
      {"session-notauuid", false, false},  // not a console window: kept like any unknown window
      {"notices", true, false},
      {"indicator", false, false},
      {"border", false, false},
      {"border-window-1", false, false},
      {"something-else", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAppHandle shell;
    DesktopApp app(shell, "https://velmarquin.example");
    app.run_app_setup(plain_setup());
    bool ended = false;
    // Stands in for the customer side, to show that closing any of these windows leaves the
    // support session running.
    app.state()->end_session_now = [&] { ended = true; };
    for (int round = 0; round < 2; ++round) {  // every time, not only the first
      EXPECT_EQ(app.on_window_event(c.label, AppWindowEvent::close_requested), c.closes);
    }
    // Each round asks for its own exit, so two rounds on technician give {0, 0}.
    const std::vector<int> expected_exits = c.exits ? std::vector<int>{0, 0} : std::vector<int>{};
    EXPECT_EQ(shell.exits(), expected_exits);
    EXPECT_FALSE(ended);
  }
}

TEST(WindowEvents, ClosingTheSupportWindowEndsTheSessionAndThenTheApp) {
  // Before the state exists: the app ends at once.
  {
    FakeAppHandle shell;
    DesktopApp app(shell, "https://velmarquin.example");
    EXPECT_FALSE(app.on_window_event("main", AppWindowEvent::close_requested));
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
  }
  // Nothing keeps the app: the session is ended and the app ends at once; the window stays.
  {
    FakeAppHandle shell;
    DesktopApp app(shell, "https://velmarquin.example");
    app.run_app_setup(plain_setup());
    int ended = 0;
    app.state()->end_session_now = [&] { ++ended; };
    EXPECT_FALSE(app.on_window_event("main", AppWindowEvent::close_requested));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
  }
  // The customer side is winding down: the app ends when it says so.
  {
    FakeAppHandle shell;
    DesktopApp app(shell, "https://velmarquin.example");
    app.run_app_setup(plain_setup());
    auto gate = app.state()->exit_gate;
    // From here a close request no longer exits directly but waits for notify() or the end of the
    // grace time.
    gate->set_exit_now(false);
    EXPECT_FALSE(app.on_window_event("main", AppWindowEvent::close_requested));
    EXPECT_FALSE(app.on_window_event("main", AppWindowEvent::close_requested));  // asked twice
    EXPECT_TRUE(shell.exits().empty());
    gate->notify();
    ASSERT_TRUE(shell.wait_for_exit(5s));
    // Gives a duplicate exit time to arrive; without the pause the list could be read too early to
    // show it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell.exits(), std::vector<int>{0});  // one exit for both requests
  }
  // ... or when the grace time is up.
  {
    FakeAppHandle shell;
    DesktopApp app(shell, "https://velmarquin.example");
    app.run_app_setup(plain_setup());
    app.state()->exit_gate->set_exit_now(false);
    EXPECT_FALSE(app.on_window_event("main", AppWindowEvent::close_requested));
    // No notify() comes in this case, so the exit has to come from the grace time. Waiting four
    // times as long leaves room for a slow machine.
    ASSERT_TRUE(shell.wait_for_exit(ExitGate::kGrace * 4));
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
  }
}

TEST(WindowEvents, TheSupportWindowsFocusIsNotedWithTheTimeSinceStart) {
  FakeAppHandle shell;
  VirtualClock time;
  DesktopApp app(shell, "https://velmarquin.example", time.clock());
  // Before the state exists, focus changes are let pass unseen.
  EXPECT_TRUE(app.on_window_event("main", AppWindowEvent::focused));
  app.run_app_setup(plain_setup());
  std::vector<std::pair<bool, std::uint64_t>> noted;
  app.state()->note_customer_present = [&](bool focused, std::uint64_t ms) { noted.emplace_back(focused, ms); };
  time.now += 2500ms;
  app.on_window_event("main", AppWindowEvent::focused);
  time.now += 1001ms;
  app.on_window_event("main", AppWindowEvent::unfocused);
  app.on_window_event("technician", AppWindowEvent::focused);
  app.on_window_event("indicator", AppWindowEvent::unfocused);
  // Times count from the setup, not from the previous change: 2500, then 2500 + 1001 = 3501. The
  // technician and indicator events leave no entry.
  EXPECT_EQ(noted, (std::vector<std::pair<bool, std::uint64_t>>{{true, 2500}, {false, 3501}}));
  EXPECT_TRUE(shell.exits().empty());
}

TEST(WindowCommands, OpenOnTheMainThreadAndAnswerNullOrRejectNull) {
  FakeAppHandle shell;
  shell.windows = {"main"};
  // The trailing slash is deliberate: it must not be doubled in the privacy address checked below.
  DesktopApp app(shell, "https://velmarquin.example/");
  // Runs each job on the spot, so the only work left waiting is what a command posts to the main
  // thread.
  CommandDispatcher dispatcher([](std::function<void()> job) { job(); });
  app.install_commands(dispatcher);

  struct Answer {
    bool ok = false;
    // Null is a real answer to these commands, so a text marks the answer that has not come yet.
    nlohmann::json value = "unanswered";
  };
  // The resolver writes through a reference, possibly after this function has returned, so an
  // Answer must live until the run_posted() that settles it.
  auto call = [&](const char* command, Answer& answer) {
    Resolver resolver([&answer](bool ok, nlohmann::json value) {
      answer.ok = ok;
      answer.value = std::move(value);
    });
    return dispatcher.dispatch_command(Invoke{command, std::string("{}"), "main", resolver});
  };

  Answer help;
  ASSERT_TRUE(call("give_help", help));
  EXPECT_EQ(help.value, "unanswered");  // window work waits for the main thread
  EXPECT_TRUE(shell.built.empty());
  EXPECT_EQ(shell.run_posted(), 1);
  EXPECT_TRUE(help.ok);
  EXPECT_EQ(help.value, nullptr);
  EXPECT_TRUE(shell.has_window("technician"));

  Answer again;
  call("give_help", again);
  shell.run_posted();
  // Finding the technician window already open counts as success; the build count stays at one.
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(shell.built.size(), 1u);

  Answer notices;
  shell.fail_builds = true;
  call("open_notices", notices);
  shell.run_posted();
  // Success and failure both carry null, so only ok tells them apart.
  EXPECT_FALSE(notices.ok);
  EXPECT_EQ(notices.value, nullptr);

  Answer privacy;
  call("open_privacy", privacy);
  // No run_posted() is needed before this check, since open_privacy answers without waiting for
  // the main thread.
  EXPECT_TRUE(privacy.ok);
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://velmarquin.example/legal/privacy/"});
  Answer refused;
  shell.open_works = false;
  call("open_privacy", refused);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, nullptr);
}


TEST(ActivationWaiter, ALaterStartBringsTheAppForwardAndIsAnswered) {
  RuntimeFolder runtime;
  vq::os::InstanceRequest request;
  request.api_url = "https://help.example.test/api";
  // The same request, with this test's own folder, serves all three starts, so they meet one
  // another there.
  request.runtime_dir = runtime.path();
  auto first = vq::os::settle_single_instance(request);
  ASSERT_TRUE(std::holds_alternative<vq::os::FirstInstance>(first));

  FakeAppHandle shell;
  shell.windows = {"main"};
  {
    DesktopApp app(shell, "https://velmarquin.example");
    AppSetup setup = plain_setup();
    // The handles move through the setup into the app, which holds the instance until it is
    // destroyed at the end of this block.
    setup.instance = std::move(std::get<vq::os::FirstInstance>(first).handles);
    app.run_app_setup(std::move(setup));
    EXPECT_TRUE(app.activation_waiter_running());

    // The later start waits for "shown" while the main thread brings the window forward.
    std::thread main_thread([&] { shell.wait_and_run_posted(10s); });
    // This call occupies the current thread until the first instance answers, so the posted window
    // work has to run on main_thread or no answer could come.
    auto later = vq::os::settle_single_instance(request);
    // Joined before shell.calls is read, so that both threads do not use it at the same time.
    main_thread.join();
    EXPECT_TRUE(std::holds_alternative<vq::os::HandedOver>(later));
    EXPECT_EQ(shell.calls, (Calls{"show main", "unminimize main", "focus main"}));
  }
  // With the app gone, the next start owns the instance again.
  auto next = vq::os::settle_single_instance(request);
  EXPECT_TRUE(std::holds_alternative<vq::os::FirstInstance>(next));
}

}  // namespace
