/*
 * Installs the commands for file transfers: answering an offer, cancelling, sending a picked file
 * and opening the receive folder. The first three need the app state and pass their work on as
 * file commands; sending first runs the file dialog on the blocking pool. Services are shared by
 * the command bodies, and a service that is not set makes its command refuse or skip that step.
 */
#include "vq-app/shell/file_commands.hpp"

#include <system_error>
#include <variant>

#include "vq-app/shell/command_arguments.hpp"
#include "vq-app/shell/customer_command_bodies.hpp"
#include "vq-app/shell/invoke_arguments.hpp"
#include "vq-app/shell/window_labels.hpp"
#include "vq-customer/app_state.hpp"
#include "vq-customer/customer_commands.hpp"
#include "vq-engine/file_thread.hpp"

namespace vq::app::shell {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
  // The caller must pass a non-empty view, since byte 0 is read without a check.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 90 the form is overlong; after F4, 90 and above would lie past U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}


}  // namespace

// Gives the last path component as valid UTF-8, since a file name on disk may hold any bytes. Each
// bad byte becomes one U+FFFD: a cut-off E2 82 before "x" gives two of them and then "x", because
// the scan moves on by a single byte.
std::string offered_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::string out;
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t n = utf8_sequence(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

void install_file_commands(CommandDispatcher& dispatcher, FileCommandServices services) {
  auto s = std::make_shared<FileCommandServices>(std::move(services));
  // The app state, or the call refused.
  const auto app_of = [s](Invoke& invoke) -> std::shared_ptr<customer::AppState> {
    // Asked for on each call, as the state may not exist yet when the commands are installed.
    auto app = s->state ? s->state() : nullptr;
    if (!app) invoke.resolver.reject(std::string(kNoAppState));
    return app;
  };

  (void)dispatcher.set_body("file_answer", [app_of](Invoke invoke) {
    auto app = app_of(invoke);
    if (!app) return;
    auto args = arguments_of(invoke);
    if (!args) return;
    auto key = argument_of<std::string>(*args, "key", invoke);
    if (!key) return;
    auto save = argument_of<bool>(*args, "save", invoke);
    if (!save) return;
    (void)app->send_file_command(engine::file_command::Answer{std::move(*key), *save});
    // Resolved once the command has been handed over; its result is not reported to the caller.
    invoke.resolver.resolve(nullptr);
  });

  (void)dispatcher.set_body("file_cancel", [app_of](Invoke invoke) {
    auto app = app_of(invoke);
    if (!app) return;
    auto args = arguments_of(invoke);
    if (!args) return;
    auto key = argument_of<std::string>(*args, "key", invoke);
    if (!key) return;
    (void)app->send_file_command(engine::file_command::CancelTransfer{std::move(*key)});
    invoke.resolver.resolve(nullptr);
  });

  (void)dispatcher.set_body("file_send", [s, app_of](Invoke invoke) {
    auto app = app_of(invoke);
    if (!app) return;
    auto args = arguments_of(invoke);
    if (!args) return;
    auto to = argument_of<std::string>(*args, "to", invoke);
    if (!to) return;
    // Only the support window owns the dialog.
    if (invoke.window_label != kMainWindow || !s->pick_file) {
      invoke.resolver.reject(nullptr);
      return;
    }
    // Captures the app and a copy of the resolver, so the job can finish and answer after this
    // body has returned.
    auto work = [s, app, to = std::move(*to), resolver = invoke.resolver]() {
      std::optional<std::filesystem::path> path;
      // Must start before the dialog opens, so that it covers the whole time the dialog is up; its
      // verdict is asked for after the pick.
      const auto pick_refused = s->watch_pick ? s->watch_pick() : nullptr;
      try {
        path = s->pick_file(kMainWindow);
      } catch (...) {
        resolver.reject(nullptr);
        return;
      }
      if (!path) {
        resolver.resolve(nullptr);  // cancelled: nothing is sent
        return;
      }
      // A path typed into the dialog, or the press that closed it, may have been the
      // technician's: nothing is sent.
      if (auto why = pick_refused ? pick_refused() : std::nullopt) {
        resolver.reject(std::move(*why));
        return;
      }
      // Opened before anything is sent, so an unreadable file is refused without an offer going
      // out. The size sent comes from the opened source.
      auto opened = engine::open_file_source(*path);
      if (!opened.ok()) {
        resolver.reject(nullptr);
        return;
      }
      (void)app->send_file_command(engine::file_command::SendFile{
          to, offered_file_name(*path), std::move(opened.value().reader), opened.value().size});
      resolver.resolve(nullptr);
    };
    try {
      // Thrown so that a missing runner and a runner that fails share the handler below. If the
      // job had already answered, the extra reject has no effect.
      if (!s->spawn_blocking) throw std::runtime_error("no blocking runner");
      s->spawn_blocking(std::move(work));
    } catch (...) {
      invoke.resolver.reject(nullptr);
    }
  });

  (void)dispatcher.set_body("file_open_folder", [s](Invoke invoke) {
    const auto folder = s->receive_folder ? s->receive_folder() : std::nullopt;
    if (!folder) {
      invoke.resolver.reject(nullptr);
      return;
    }
    std::error_code e;
    // A folder that already exists is not an error, so this is fine to repeat.
    std::filesystem::create_directories(*folder, e);
    if (e || !s->open_folder || !s->open_folder(*folder)) {
      invoke.resolver.reject(nullptr);
      return;
    }
    invoke.resolver.resolve(nullptr);
  });
}

}  // namespace vq::app::shell
