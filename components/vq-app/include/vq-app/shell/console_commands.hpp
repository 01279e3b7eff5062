// Commands of the console windows that the desktop app answers itself.
#pragma once

#include <functional>
#include <memory>

#include "vq-app/shell/app_setup.hpp"
#include "vq-app/shell/dispatcher.hpp"

namespace vq::app::shell {

// {"apiUrl", "signalUrl"} of the app's configuration, or null without one.
nlohmann::json app_config_answer(const SharedAppState* state);

// Installs `app_config`; `state` gives the app's shared state (nothing before the setup).
void install_console_commands(CommandDispatcher& dispatcher,
                              std::function<std::shared_ptr<SharedAppState>()> state);

}  // namespace vq::app::shell
