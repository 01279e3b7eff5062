/*
 * Checks that the app_config command answers with both URLs from the shared state, or with null
 * while the state or its configuration is absent.
 */
#include <gtest/gtest.h>

#include "vq-app/shell/console_commands.hpp"

namespace {

using namespace vq::app::shell;

TEST(AppConfigCommand, GivesBothUrlsOrNull) {
  CommandDispatcher dispatcher([](std::function<void()> job) { job(); });
  std::shared_ptr<SharedAppState> state;
  // The state is fetched through this function at each call, so the command can be installed
  // before the setup has created it.
  install_console_commands(dispatcher, [&] { return state; });
  auto call = [&] {
    nlohmann::json answer = "unanswered";
    bool ok = false;
    Resolver resolver([&](bool resolved, nlohmann::json value) {
      ok = resolved;
      answer = std::move(value);
    });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{"app_config", std::string("{}"), "technician", resolver}));
    // Having no configuration is still a resolved answer with null, not a rejection.
    EXPECT_TRUE(ok);
    return answer;
  };
  EXPECT_EQ(call(), nullptr);  // before the setup
  state = std::make_shared<SharedAppState>();
  EXPECT_EQ(call(), nullptr);  // without a configuration
  state->api_url = "https://help.example.test/api";
  state->signal_url = "wss://help.example.test/api/signal";
  EXPECT_EQ(call(), (nlohmann::json{{"apiUrl", "https://help.example.test/api"},
                                    {"signalUrl", "wss://help.example.test/api/signal"}}));
}

}  // namespace
