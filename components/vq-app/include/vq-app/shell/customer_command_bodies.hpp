// The bodies of the support window's and the indicator's commands, installed in the app's
// dispatcher. Each decodes its arguments and hands the work to the customer side
// (vq-customer/customer_commands.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vq-app/shell/dispatcher.hpp"
#include "vq-customer/app_state.hpp"

namespace vq::app::shell {

// The commands of the customer side that this app has, installed in the dispatcher. `state`
// gives the app state, or none before the app's setup made it (the call is then refused).
void install_customer_commands(CommandDispatcher& dispatcher,
                               std::function<std::shared_ptr<customer::AppState>()> state);

// The text a call is refused with when the app state does not exist yet.
inline constexpr std::string_view kNoAppState = "no_app_state";

}  // namespace vq::app::shell
