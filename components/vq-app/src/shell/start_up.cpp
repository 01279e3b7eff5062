/*
 * Gathers what the process knows about itself, then derives the configuration, the support code
 * and the single-instance result from it, in that order, because the instance request needs the
 * first two.
 */
#include "vq-app/shell/start_up.hpp"

#include "vq-app/shell/elevation.hpp"
#include "vq-app/shell/support_code.hpp"

namespace vq::app::shell {

StartUpInput this_process_start_up() {
  StartUpInput input;
  input.release = built_in_release_values();
  input.overrides = overrides_enabled();
  input.program_path = own_program_path();
  input.elevated = is_process_elevated();
  return input;
}

StartUp settle_start_up(const StartUpInput& input) {
  auto config = build_app_config(input.overrides, input.release);
  std::optional<std::string> code;
  if (input.program_path) code = support_code_from_file_name(*input.program_path);

  // The API address stays unset when the configuration failed. Only the presence of a code goes
  // in, not the code.
  vq::os::InstanceRequest request;
  if (config.ok()) request.api_url = config.value().api_url;
  request.has_support_code = code.has_value();
  request.elevated = input.elevated;
  request.runtime_dir = input.runtime_dir;
  auto instance = vq::os::settle_single_instance(request);
  return StartUp{std::move(config), std::move(code), std::move(instance)};
}

}  // namespace vq::app::shell
