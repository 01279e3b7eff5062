/*
 * Answers app_config with the API and signal addresses, asking for the shared state anew at each
 * call.
 */
#include "vq-app/shell/console_commands.hpp"

namespace vq::app::shell {

nlohmann::json app_config_answer(const SharedAppState* state) {
  // A JSON null is the answer without a state or with either address unset, never half a
  // configuration.
  if (state == nullptr || !state->api_url || !state->signal_url) return nullptr;
  return {{"apiUrl", *state->api_url}, {"signalUrl", *state->signal_url}};
}

void install_console_commands(CommandDispatcher& dispatcher,
                              std::function<std::shared_ptr<SharedAppState>()> state) {
  (void)dispatcher.set_body("app_config", [state = std::move(state)](Invoke invoke) {
    const auto shared = state ? state() : nullptr;
    invoke.resolver.resolve(app_config_answer(shared.get()));
  });
}

}  // namespace vq::app::shell
