// Decodes a command's JSON arguments. A missing or ill-typed argument gives an error
// whose text names the argument and the command; the call is then refused with it
// before the command's work begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-core/result.hpp"

namespace vq::app::shell {

struct ArgumentError {
  std::string text;
  bool operator==(const ArgumentError&) const = default;
};

class CommandArguments {
 public:
  // The payload must be a JSON object; an empty payload is an object without keys.
  static vq::Result<CommandArguments, ArgumentError> parse(std::string_view command, std::string_view payload);

  // The argument under `key` as a T: bool, std::string, std::int64_t, std::uint32_t,
  // double or nlohmann::json (any value). std::optional<T> of these takes a missing
  // key or null as nothing.
  template <class T>
  vq::Result<T, ArgumentError> get(std::string_view key) const;

  const std::string& command() const noexcept { return command_; }

 private:
  CommandArguments(std::string command, nlohmann::json object)
      : command_(std::move(command)), object_(std::move(object)) {}

  enum class Kind { boolean, text, integer, unsigned32, number, any };
  // Checks the value under key: nullptr when missing or null, else the value if it
  // has the kind.
  vq::Result<const nlohmann::json*, ArgumentError> lookup(std::string_view key, Kind kind, bool optional) const;
  ArgumentError error(std::string_view key, std::string_view problem) const;

  template <class T>
  static constexpr Kind kind_of();
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {
    using type = T;
  };

  std::string command_;
  nlohmann::json object_;
};

template <class T>
constexpr CommandArguments::Kind CommandArguments::kind_of() {
  if constexpr (std::is_same_v<T, bool>) return Kind::boolean;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::text;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::integer;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::unsigned32;
  else if constexpr (std::is_same_v<T, double>) return Kind::number;
  else {
    static_assert(std::is_same_v<T, nlohmann::json>, "unsupported argument type");
    return Kind::any;
  }
}

template <class T>
vq::Result<T, ArgumentError> CommandArguments::get(std::string_view key) const {
  constexpr bool optional = IsOptional<T>::value;
  using Value = typename std::conditional_t<optional, IsOptional<T>, std::type_identity<T>>::type;
  auto found = lookup(key, kind_of<Value>(), optional);
  if (!found) return vq::err(std::move(found).error());
  if (*found == nullptr) {
    if constexpr (optional) return T{};
    else return vq::err(error(key, "is missing"));  // not reached: lookup reports it
  } else {
    return T((*found)->template get<Value>());
  }
}

}  // namespace vq::app::shell
