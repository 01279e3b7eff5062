/*
 * Turns a command's payload into a JSON object and checks single arguments by kind. Failures come
 * back as an ArgumentError naming the command, and the argument where one is at fault, rather than
 * as exceptions.
 */
#include "vq-app/shell/command_arguments.hpp"

#include <limits>

namespace vq::app::shell {

vq::Result<CommandArguments, ArgumentError> CommandArguments::parse(std::string_view command,
                                                                    std::string_view payload) {
  // An empty payload counts as an object without arguments, so commands that take none need not
  // send "{}".
  if (payload.empty()) return CommandArguments(std::string(command), nlohmann::json::object());
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    return vq::err(ArgumentError{"command \"" + std::string(command) + "\": the arguments are not a JSON object"});
  }
  return CommandArguments(std::string(command), std::move(value));
}

ArgumentError CommandArguments::error(std::string_view key, std::string_view problem) const {
  return ArgumentError{"command \"" + command_ + "\": argument \"" + std::string(key) + "\" " + std::string(problem)};
}

// The pointer returned points into object_, so it is good only while this object lives unchanged.
// An optional argument that is absent or null gives a null pointer, not an error.
vq::Result<const nlohmann::json*, ArgumentError> CommandArguments::lookup(std::string_view key, Kind kind,
                                                                          bool optional) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) {
    if (optional) return static_cast<const nlohmann::json*>(nullptr);
    return vq::err(error(key, "is missing"));
  }
  const nlohmann::json& value = *it;
  switch (kind) {
    case Kind::boolean:
      if (!value.is_boolean()) return vq::err(error(key, "must be a boolean"));
      break;
    case Kind::text:
      if (!value.is_string()) return vq::err(error(key, "must be a string"));
      break;
    case Kind::integer:
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 must be
      // refused here before a signed read would wrap it. A value written 1.0 is a float and is
      // refused too.
      if (value.is_number_unsigned()
              ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              : !value.is_number_integer()) {
        return vq::err(error(key, "must be an integer"));
      }
      break;
    case Kind::unsigned32:
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return vq::err(error(key, "must be an integer from 0 to 4294967295"));
      }
      break;
    case Kind::number:
      if (!value.is_number()) return vq::err(error(key, "must be a number"));
      break;
    case Kind::any:
      break;
  }
  return &value;
}

}  // namespace vq::app::shell
