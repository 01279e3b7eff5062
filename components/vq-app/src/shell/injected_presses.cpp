#include "vq-app/shell/injected_presses.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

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

namespace {

// How long ago, by the page's clock, the chat line's writing began; none when not said.
std::optional<std::uint64_t> typed_for_ms(std::string_view payload) {
  const auto args = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("typedForMs");
  if (it == args.end() || !it->is_number() || !(it->get<double>() >= 0)) return std::nullopt;
  // Ten days and more is all the same.
  return static_cast<std::uint64_t>(std::min(it->get<double>(), 864e6));
}

}  // namespace

CommandDispatcher::Refusal injected_press_refusal(std::shared_ptr<const engine::InjectionStamp> injections,
                                                  std::function<std::uint64_t()> now_ms) {
  return [injections = std::move(injections), now_ms = std::move(now_ms)](
             std::string_view command, std::string_view payload) -> std::optional<std::string> {
    if (!injections || !is_persons_grant(command)) return std::nullopt;
    const std::uint64_t now = now_ms();
    if (injections->in_play(now, kInjectedPressEchoMs)) return std::string(kInjectedPressRefused);
    if (command == "send_chat") {
      const auto typed = typed_for_ms(payload);
      const auto last = injections->last_press();
      // The technician's input within a second before the box was first written to counts: the
      // page hears of a character a moment after it was injected.
      if (typed && last && *last + kInjectedPressEchoMs >= now - std::min(now, *typed))
        return std::string(kInjectedLineRefused);
    }
    return std::nullopt;
  };
}

InjectedChoiceWatch injected_choice_watch(std::shared_ptr<const engine::InjectionStamp> injections,
                                          std::function<std::uint64_t()> now_ms) {
  return [injections, now_ms]() -> InjectedChoiceRefusal {
    const std::uint64_t opened = now_ms ? now_ms() : 0;
    auto refusal = injected_press_refusal(injections, now_ms);
    return [injections, opened, refusal = std::move(refusal)]() -> std::optional<std::string> {
      if (auto why = refusal("file_send", {})) return why;
      const auto last = injections ? injections->last_press() : std::nullopt;
      if (last && *last >= opened) return std::string(kInjectedPickRefused);
      return std::nullopt;
    };
  };
}

void guard_injected_presses(CommandDispatcher& dispatcher, std::shared_ptr<const engine::InjectionStamp> injections,
                            std::function<std::uint64_t()> now_ms) {
  dispatcher.set_refusal(injected_press_refusal(std::move(injections), std::move(now_ms)));
}

}  // namespace vq::app::shell
