// The support window's and the indicator's commands on the customer side. Each one changes the
// customer state under its mutex, publishes the View, and only then hands session work to the
// driver. The pages decide nothing: they send choices and wait for the next "view" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vq-customer/app_state.hpp"

namespace vq::customer {

// The window side's way to end the session: stop once, publish, tell the driver.
void end_session_now(AppState& app);

void submit_code(AppState& app, std::string code);
void share_screen(AppState& app);
void share_answer(AppState& app, bool someone_asked);
void pick_number(AppState& app, std::uint32_t number);
void restrict_control(AppState& app, const std::optional<ParticipantId>& participant);
void share_clipboard(AppState& app, bool on);
// False when the line was refused (nothing stored, nothing sent).
bool send_chat(AppState& app, std::string_view text);
// False for an unknown reason (the session goes on).
bool report_and_end(AppState& app, std::string_view reason, std::string_view note, bool share);
void decide(AppState& app, const ParticipantId& participant, bool allow, bool control);
void guest_answer(AppState& app, bool allow);
// The support window gained or lost the focus.
void note_window_focus(AppState& app, bool focused);

}  // namespace vq::customer
