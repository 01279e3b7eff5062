// The desktop app's start-up before the shell exists: the configuration (built-in
// values only), the support code in the program's file name, and the single instance.
#pragma once

#include <optional>
#include <string>

#include "vq-core/result.hpp"
#include "vq-customer/config.hpp"
#include "vq-os/single_instance.hpp"

namespace vq::app::shell {

struct StartUpInput {
  ReleaseValues release;                    // the built-in values
  // Environment overrides: the build's switch, which shipped builds leave off so the
  // built-in values always win; a development build can be pointed at a test server.
  bool overrides = false;
  std::optional<std::string> program_path;  // unset: no support code
  bool elevated = false;
  std::optional<std::string> runtime_dir;   // unset: $XDG_RUNTIME_DIR
};

// This process: the build's release values and overrides switch, its own path and
// its elevation.
StartUpInput this_process_start_up();

struct StartUp {
  // A configuration error is not fatal: the app runs on without a configuration.
  vq::Result<AppConfig, ConfigError> config;
  std::optional<std::string> support_code;
  // HandedOver: the program ends with exit status 0 without showing anything.
  vq::os::InstanceOutcome instance;
};

// Resolves the configuration (overrides only as the input says), reads the support code from
// the file name, then settles the single instance: skipped with a code or elevated;
// the objects' names carry the server tag only with a valid configuration.
StartUp settle_start_up(const StartUpInput& input);

}  // namespace vq::app::shell
