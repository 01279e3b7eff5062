/*
 * Accepts exactly one command-line argument as the link name; a missing, extra or invalid one
 * gives nothing.
 */
#include "vq-helper/helper_args.hpp"

namespace vq::helper {

std::optional<std::string> link_name_from_arguments(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view name = argv[1];
  if (!link_name_valid(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace vq::helper
