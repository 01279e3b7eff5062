// A command body's arguments: decoded from the call's JSON payload, or the call refused with
// the argument error (a missing or ill-typed argument names itself and the command).
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "vq-app/shell/command_arguments.hpp"
#include "vq-app/shell/dispatcher.hpp"

namespace vq::app::shell {

inline std::optional<CommandArguments> arguments_of(const Invoke& invoke) {
  const auto* text = std::get_if<std::string>(&invoke.payload);
  auto args = CommandArguments::parse(invoke.command, text ? *text : std::string());
  if (!args.ok()) {
    invoke.resolver.reject(args.error().text);
    return std::nullopt;
  }
  return std::move(args.value());
}

template <class T>
std::optional<T> argument_of(const CommandArguments& args, std::string_view key, const Invoke& invoke) {
  auto v = args.get<T>(key);
  if (!v.ok()) {
    invoke.resolver.reject(v.error().text);
    return std::nullopt;
  }
  return std::move(v.value());
}

}  // namespace vq::app::shell
