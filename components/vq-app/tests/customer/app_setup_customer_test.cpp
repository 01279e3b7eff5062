// The customer side in the desktop app's setup: the start with or without a support code, the
// window events it hears, and the exit after the support window closes.
#include <gtest/gtest.h>

#include "../shell/fake_app_handle.hpp"
#include "customer_rig.hpp"
#include "vq-app/shell/app_setup.hpp"

namespace vq::customer {
namespace {

using namespace testing;
using app::shell::AppWindowEvent;

// Joins the customer rig to a DesktopApp over a fake shell. The desktop refers to the shell, so it
// is declared after it and destroyed before it.
struct SetupRig {
  Rig customer;
  app::shell::testing::FakeAppHandle shell;
  app::shell::DesktopApp desktop{shell, "https://velmarquin.example"};
  int wind_downs = 0;

  void setup(std::optional<std::string> code) {
    app::shell::AppSetup s;
    // The configuration is an error on purpose: the customer side has to start without one.
    s.config = vq::err(app::ConfigError{});
    s.support_code = std::move(code);
    // The desktop gets the rig's own app, so a test can act through the desktop and check the
    // result on the customer rig.
    s.customer = [this](app::shell::AppHandle&, const auto&) {
      return app::shell::CustomerSide{customer.app, [this](std::chrono::milliseconds) {
                                        ++wind_downs;
                                        return true;
                                      }};
    };
    desktop.run_app_setup(std::move(s));
  }
};

TEST(AppSetupCustomer, WithoutACodeThePersonSeesTheStart) {
  SetupRig rig;
  rig.setup(std::nullopt);
  ASSERT_EQ(rig.desktop.state()->customer, rig.customer.app);
  ASSERT_FALSE(rig.customer.sink->views.empty());
  EXPECT_EQ(rig.customer.sink->views.back().phase, Phase::start);
  EXPECT_EQ(rig.customer.driver_body, nullptr);  // nothing runs before "Get help"
  // No driver runs yet, so nothing holds the exit back; the next test sees the opposite while a
  // session is live.
  EXPECT_TRUE(rig.desktop.state()->exit_gate->exit_now());
  // The support window's focus reaches the customer side.
  rig.desktop.on_window_event("main", AppWindowEvent::focused);
  EXPECT_TRUE(rig.customer.app->with_state([](CustomerState& s) { return s.window_in_front; }));
  rig.desktop.on_window_event("main", AppWindowEvent::unfocused);
  EXPECT_FALSE(rig.customer.app->with_state([](CustomerState& s) { return s.window_in_front; }));
}

TEST(AppSetupCustomer, ACodeInTheFileNameIsRedeemedAtOnce) {
  SetupRig rig;
  // The step is registered before the driver runs and is carried out during driver_body(), so its
  // checks see the live session and those at the end see the finished one.
  rig.customer.then([&] {
    EXPECT_EQ(rig.customer.view().phase, Phase::session);
    EXPECT_FALSE(rig.desktop.state()->exit_gate->exit_now());  // the customer side runs
    // Closing the support window ends the session; the app exits once the driver is done.
    EXPECT_FALSE(rig.desktop.on_window_event("main", AppWindowEvent::close_requested));
  });
  rig.setup(std::string("0123456789"));
  // Setup only hands over the driver's body; the test calls it on its own thread, so it has
  // finished when the next checks run.
  ASSERT_NE(rig.customer.driver_body, nullptr);
  rig.customer.driver_body();
  EXPECT_EQ(rig.customer.api->codes, std::vector<std::string>{"0123456789"});
  EXPECT_EQ(rig.customer.view().ended_by, EndedBy::you);
  EXPECT_EQ(rig.customer.link().sent_of<ses::EndSession>().size(), 1u);
  EXPECT_TRUE(rig.desktop.state()->exit_gate->exit_now());
  // The exit is waited for instead of read at once. The list must then hold a single 0, so a
  // second exit would fail the test too.
  ASSERT_TRUE(rig.shell.wait_for_exit(std::chrono::seconds(5)));
  EXPECT_EQ(rig.shell.exits(), std::vector<int>{0});
}

TEST(AppSetupCustomer, GetHelpStartsTheDriverThroughTheDispatcher) {
  SetupRig rig;
  // Jobs run in place, so the resolver has been called by the time dispatch_command returns.
  app::shell::CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
  // The commands are installed before setup supplies the customer side, so get_help must find it
  // when it is called.
  rig.desktop.install_commands(dispatcher);
  rig.setup(std::nullopt);
  bool resolved = false;
  app::shell::Resolver resolver([&](bool ok, nlohmann::json value) { resolved = ok && value.is_null(); });
  ASSERT_TRUE(dispatcher.dispatch_command(app::shell::Invoke{"get_help", std::string("{}"), "main", resolver}));
  EXPECT_TRUE(resolved);
  ASSERT_NE(rig.customer.driver_body, nullptr);
  rig.customer.then([&] {
    EXPECT_EQ(rig.customer.view().phase, Phase::enter_code);
    // Ended from inside the step, while driver_body() is still running; the check after it then
    // finds the driver finished.
    rig.desktop.state()->end_session_now();
  });
  rig.customer.driver_body();
  EXPECT_TRUE(rig.customer.app->driver_finished());
}

}  // namespace
}  // namespace vq::customer
