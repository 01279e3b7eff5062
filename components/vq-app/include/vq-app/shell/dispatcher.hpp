// The app's single command handler: recognises a command by name and starts it. Calls
// reach it only after the shell's permission check (command_table.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-core/result.hpp"

namespace vq::app::shell {

// Events the native side pushes to pages.
inline constexpr std::string_view kViewEvent = "view";              // to "main" and "indicator"
inline constexpr std::string_view kNativeKeyEvent = "native-key";   // to the capturing console window
inline constexpr std::string_view kUpdateReadyEvent = "update-ready";  // to "technician"

// The error value of a command whose body this build does not have yet.
inline constexpr std::string_view kNotAvailableError = "not_available";

// Answers one call, exactly once: the first resolve() or reject() goes to the page,
// later ones are dropped. Copies share the one answer, so the shell may keep a copy
// to refuse a call the dispatcher hands back.
class Resolver {
 public:
  using Sink = std::function<void(bool ok, nlohmann::json value)>;
  explicit Resolver(Sink sink);

  // False when the call was answered before.
  bool resolve(nlohmann::json value) const;
  bool reject(nlohmann::json error) const;
  bool answered() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The raw body of recording_write and the request headers that came with it.
struct RawBody {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Invoke {
  std::string command;
  std::variant<std::string, RawBody> payload;  // JSON text of the arguments, or a raw body
  std::string window_label;                    // the calling window, as the shell knows it
  Resolver resolver;
};

class CommandDispatcher {
 public:
  // Runs a job on the async run time and returns at once.
  using Spawn = std::function<void(std::function<void()> job)>;
  // A command's body: decodes the arguments, does the work and answers the invoke.
  using Body = std::function<void(Invoke invoke)>;
  // Why a command may not run at this instant (answered as the call's error, its body not run);
  // none: it runs. `payload`: the JSON text of the arguments (empty for a raw body).
  using Refusal = std::function<std::optional<std::string>(std::string_view command, std::string_view payload)>;

  explicit CommandDispatcher(Spawn spawn) : spawn_(std::move(spawn)) {}

  // Installs the body of a command; fails for a name that is no command. Bodies are
  // installed before the first call is dispatched.
  vq::Result<void, std::string> set_body(std::string_view command, Body body);
  // Asked for every call of a command with a body, as it arrives. Set before the first call.
  void set_refusal(Refusal refusal) { refusal_ = std::move(refusal); }

  // True when the name is one of the commands (exact, case-sensitive): the invoke is
  // then answered by the command, or with kNotAvailableError when it has no body. A
  // task command runs as its own job through Spawn; the two inline commands run to
  // completion here. False otherwise: the invoke was not answered and the shell
  // refuses it as not found.
  bool dispatch_command(Invoke invoke) const;

 private:
  Spawn spawn_;
  Refusal refusal_;
  std::vector<std::pair<std::string_view, Body>> bodies_;  // sorted by name
};

}  // namespace vq::app::shell
