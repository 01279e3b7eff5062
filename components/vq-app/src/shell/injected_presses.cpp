#include "vq-app/shell/injected_presses.hpp"

#include <algorithm>
#include <iterator>

namespace vq::app::shell {

namespace {

// Sorted. Not here: end_session and report_and_end, file_cancel, stop_recording and stop_sound
// (they take something away), and what only shows something to the person.
constexpr std::string_view kPersonsGrants[] = {
    "decide",            // who may watch or control
    "file_answer",       // saving a technician's file
    "file_send",         // a file of this computer sent to a technician
    "guest_answer",      // a guest's control
    "open_this_computer",
    "pick_number",       // which display is shared
    "recording_answer",
    "request_choice",    // moving a request card's choice (to control)
    "restrict",          // who alone may control
    "send_chat",         // a line in the person's name
    "share_answer",
    "share_clipboard",
    "share_screen",
    "sound_answer",
    "submit_code",       // a session with someone else
    "this_computer_add",  // unattended access
};
static_assert(std::is_sorted(std::begin(kPersonsGrants), std::end(kPersonsGrants)));

}  // namespace

bool is_persons_grant(std::string_view command) {
  return std::binary_search(std::begin(kPersonsGrants), std::end(kPersonsGrants), command);
}

CommandDispatcher::Refusal injected_press_refusal(std::shared_ptr<const engine::InjectionStamp> injections,
                                                  std::function<std::uint64_t()> now_ms) {
  return [injections = std::move(injections), now_ms = std::move(now_ms)](
             std::string_view command) -> std::optional<std::string> {
    if (!injections || !is_persons_grant(command)) return std::nullopt;
    if (!injections->in_play(now_ms(), kInjectedPressEchoMs)) return std::nullopt;
    return std::string(kInjectedPressRefused);
  };
}

InjectedChoiceRefusal injected_choice_refusal(std::shared_ptr<const engine::InjectionStamp> injections,
                                              std::function<std::uint64_t()> now_ms) {
  return [refusal = injected_press_refusal(std::move(injections), std::move(now_ms))] {
    return refusal("file_send");
  };
}

void guard_injected_presses(CommandDispatcher& dispatcher, std::shared_ptr<const engine::InjectionStamp> injections,
                            std::function<std::uint64_t()> now_ms) {
  dispatcher.set_refusal(injected_press_refusal(std::move(injections), std::move(now_ms)));
}

}  // namespace vq::app::shell
