// The customer driver: the one long-lived task of the person's side, from "Get help" (or a
// support code in the program's file name) to the end. It waits for a code or for the choice to
// share the screen, redeems the code or creates a guest session, runs one session at a time and
// turns every failure into the phase and notice the support window shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vq-customer/app_state.hpp"

namespace vq::customer {

// Ten ASCII digits from what the person typed: surrounding white space removed, spaces, "-",
// "_" and no-break spaces between skipped; anything else refuses the whole text.
std::optional<std::string> parse_support_code(std::string_view text);

// Starts the customer side once per app run (later calls change nothing): the kill hotkey, then
// the driver with the configuration, or "notConfigured" without one. False only when the
// driver could not be started.
bool start_ready_help(const std::shared_ptr<AppState>& app, std::optional<std::string> code);

// The driver's body; start_ready_help runs it through AppState::spawn_driver.
void run_customer_driver(AppState& app, app::AppConfig config, std::optional<std::string> code);

// The setup hook's part without a support code: phase "start" unless closing, published.
void show_start(AppState& app);

}  // namespace vq::customer
