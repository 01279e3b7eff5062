// The person's answers are the person's own.
//
// The injector keeps a technician's presses off the app's own windows where it can tell which
// window they reach (X11), but no desktop says where the display server's repeats of a key the
// technician holds go (with the focus following the pointer they reach whatever window the
// pointer gives it), and a Wayland compositor does not even say which window a press reaches.
// So on every desktop what the person's windows send in the person's name is refused while the
// technician's input is in play: the answers that would give a technician more (allowing someone
// in or to control, moving a request's choice, saving an offered file, sending a file and the
// file picked for it, recording, sound, the clipboard, another display, this computer's
// unattended access) and the person's chat lines. In play: a key or button of theirs held down
// (until its release reached the display server), or their last key, button, wheel turn or text
// less than a second old (a click or an Enter that close to the technician's input may be
// theirs). Pointer motion alone is not in play: it presses nothing. Ending the session and taking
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
    "refused: the technician's input is in use or was used less than a second ago; answer again";
// The error of a chat line the technician's input was used while it was written (it may hold
// their text, out of the person's sight): the page shows it whole for the person to read.
inline constexpr std::string_view kInjectedLineRefused =
    "refused: the technician's input was used while this line was written; read it whole and send again";
// The error of a file picked in an Open dialog the technician's input was used in (a path typed).
inline constexpr std::string_view kInjectedPickRefused =
    "refused: the technician's input was used while the Open dialog was open; pick the file again";

// Whether the command is one of the person's answers that give a technician more, or a chat line.
bool is_persons_grant(std::string_view command);

// The refusal for the person's grants made while a key or button injected is held, or within
// kInjectedPressEchoMs of the last injection noted in `injections` (by the steady clock
// `now_ms`, in milliseconds). A chat line says how long ago its writing began ("typedForMs",
// milliseconds by the page's clock: since the box was last empty or last shown whole); an
// injection noted from kInjectedPressEchoMs before that on refuses it with kInjectedLineRefused.
CommandDispatcher::Refusal injected_press_refusal(std::shared_ptr<const engine::InjectionStamp> injections,
                                                  std::function<std::uint64_t()> now_ms = engine::InjectionStamp::now_ms);

// The same refusal for a choice the person made outside the page, in a dialog of the system (the
// file picked in the Open dialog for a file to send). The watch starts as the dialog opens; the
// refusal it returns is asked when the dialog closes: kInjectedPickRefused when an injection was
// noted while the dialog was open (a path typed into it is the technician's), else the refusal
// of the grants.
using InjectedChoiceRefusal = std::function<std::optional<std::string>()>;
using InjectedChoiceWatch = std::function<InjectedChoiceRefusal()>;
InjectedChoiceWatch injected_choice_watch(std::shared_ptr<const engine::InjectionStamp> injections,
                                          std::function<std::uint64_t()> now_ms = engine::InjectionStamp::now_ms);

// Installs that refusal (every desktop needs it).
void guard_injected_presses(CommandDispatcher& dispatcher, std::shared_ptr<const engine::InjectionStamp> injections,
                            std::function<std::uint64_t()> now_ms = engine::InjectionStamp::now_ms);

}  // namespace vq::app::shell
