/*
 * Routes named commands to their installed bodies and carries each answer back. dispatch_command
 * looks the name up in the command table, lets an optional refusal check stop it, then runs the
 * body inline or hands it to the spawner. Copies of a Resolver share one state, so whichever copy
 * answers first settles the call.
 */
#include "vq-app/shell/dispatcher.hpp"

#include <algorithm>
#include <atomic>

#include "vq-app/shell/command_table.hpp"

namespace vq::app::shell {

struct Resolver::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  Sink sink;
  std::atomic<bool> answered{false};

  bool answer(bool ok, nlohmann::json value) {
    // The exchange makes one caller the winner even when two threads answer at once; later answers
    // are dropped and return false.
    if (answered.exchange(true)) return false;
    if (sink) sink(ok, std::move(value));
    return true;
  }
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Resolver::resolve(nlohmann::json value) const { return state_->answer(true, std::move(value)); }

bool Resolver::reject(nlohmann::json error) const { return state_->answer(false, std::move(error)); }

bool Resolver::answered() const noexcept { return state_->answered.load(); }

std::optional<std::string_view> RawBody::header(std::string_view name) const {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : headers) {
    // Compares ASCII letters without regard to case; the first matching header wins.
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

vq::Result<void, std::string> CommandDispatcher::set_body(std::string_view command, Body body) {
  const CommandInfo* info = find_command(command);
  if (info == nullptr) return vq::err("no command \"" + std::string(command) + "\"");
  // Kept sorted by name, which the binary search in dispatch_command relies on. A second body for
  // the same command replaces the first.
  const auto it = std::lower_bound(bodies_.begin(), bodies_.end(), info->name,
                                   [](const auto& entry, std::string_view name) { return entry.first < name; });
  if (it != bodies_.end() && it->first == info->name) {
    it->second = std::move(body);
  } else {
    bodies_.emplace(it, info->name, std::move(body));
  }
  return {};
}

bool CommandDispatcher::dispatch_command(Invoke invoke) const {
  const CommandInfo* info = find_command(invoke.command);
  // False means the name is unknown and the resolver was not used; the other paths return true.
  if (info == nullptr) return false;
  const auto it = std::lower_bound(bodies_.begin(), bodies_.end(), info->name,
                                   [](const auto& entry, std::string_view name) { return entry.first < name; });
  if (it == bodies_.end() || it->first != info->name || !it->second) {
    invoke.resolver.reject(kNotAvailableError);
    return true;
  }
  if (refusal_) {
    const auto* json = std::get_if<std::string>(&invoke.payload);
    // A payload that is not text reaches the check as an empty string.
    if (auto why = refusal_(info->name, json ? std::string_view(*json) : std::string_view())) {
      invoke.resolver.reject(std::move(*why));
      return true;
    }
  }
  if (info->runs == Runs::inline_arm) {
    it->second(std::move(invoke));
    return true;
  }
  if (!spawn_) {
    invoke.resolver.reject(kNotAvailableError);
    return true;
  }
  // The job owns the invoke; the body answers it whenever its work ends.
  spawn_([body = it->second, call = std::move(invoke)]() mutable { body(std::move(call)); });
  return true;
}

}  // namespace vq::app::shell
