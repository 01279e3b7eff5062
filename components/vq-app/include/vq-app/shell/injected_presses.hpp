// The person's answers on a desktop that does not say where a technician's press lands.
//
// On X11 the injector keeps a technician's presses off the app's own windows by the window under
// the pointer. On a Wayland desktop the compositor does not say which window that is, so a
// technician in control can press the support window's buttons like the person. There the
// answers that would give a technician more (allowing someone in or to control, saving an offered
// file, sending a file, recording, sound, the clipboard, another display, this computer's
// unattended access) are refused while the session's last injected input is less than a second
// old: a click that close to the technician's input may be theirs. Ending the session and taking
// something back always work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vq-app/shell/dispatcher.hpp"
#include "vq-engine/desktop_engine.hpp"
#include "vq-engine/injection_stamp.hpp"

namespace vq::app::shell {

// How long after an injected input a press on our windows counts as possibly the technician's.
inline constexpr std::uint64_t kInjectedPressEchoMs = 1000;

// The error a refused answer gets.
inline constexpr std::string_view kInjectedPressRefused =
    "refused: the technician's input was used less than a second ago; answer again";

// Whether the command is one of the person's answers that give a technician more.
bool is_persons_grant(std::string_view command);

// The refusal for the person's grants made within kInjectedPressEchoMs of the last injection
// noted in `injections` (by the steady clock `now_ms`, in milliseconds).
CommandDispatcher::Refusal injected_press_refusal(std::shared_ptr<const engine::InjectionStamp> injections,
                                                  std::function<std::uint64_t()> now_ms = engine::InjectionStamp::now_ms);

// Installs that refusal on a desktop that needs it (a Wayland one); nothing on X11.
void guard_injected_presses(CommandDispatcher& dispatcher, engine::DesktopKind desktop,
                            std::shared_ptr<const engine::InjectionStamp> injections,
                            std::function<std::uint64_t()> now_ms = engine::InjectionStamp::now_ms);

}  // namespace vq::app::shell
