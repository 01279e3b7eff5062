// The program's command line: its modes picked by the first argument; messages go to
// standard error, one line each beginning "vq-service: ".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "helper_launch.hpp"
#include "vq-core/result.hpp"
#include "vq-os/service_manager.hpp"

namespace vq::service {

namespace fs = std::filesystem;

enum class Mode { dispatcher, privileged, console, install, confirm, wait_enrolled, uninstall, stop, help, version, unknown };

// The mode the first argument (program name dropped) selects; unknown for a word that names none.
Mode select_mode(const std::vector<std::string>& args);

// What is wrong with the arguments' shape for the mode they select: the first word that is not
// the command's own (the command itself when it names none), or none when a word is missing or
// a value is out of range.
struct ShapeProblem {
  std::optional<std::string> word;
  Mode mode = Mode::unknown;
};
std::optional<ShapeProblem> shape_problem(const std::vector<std::string>& args);
// The one usage line of a mode ("usage: --uninstall [--keep-data]").
std::string_view usage_line(Mode mode);

// Seconds of --wait-enrolled: digits with an optional "+", 1 to 3600.
std::optional<unsigned> parse_wait_seconds(std::string_view text);

// Reads a token file (or its ".ceiling" companion) without following a link anywhere on its
// path: a regular file of at most 4 KiB holding UTF-8 text.
Result<std::string, std::string> read_small_text_file(const fs::path& path);
// The same for a name in a folder opened before.
Result<std::string, std::string> read_small_text_file_at(int folder, const std::string& name);
// The folder opened (O_PATH) without following a link anywhere on the way; -1 and errno else
// (ELOOP for a link).
int open_folder_without_links(const fs::path& folder);

// The folder and everything below it made the user's, no link followed; an error text, or
// empty when done.
std::string give_folder_to(const fs::path& folder, uid_t uid, gid_t gid);

// The data folder's files are read as their owner, the service's user, as the service reads them
// (its key must be its own): who that is when root reads a folder another user holds.
std::optional<HelperUser> data_folder_owner(const fs::path& folder);

struct CliPorts {
  std::ostream& err;
  fs::path data_folder;
  vq::os::ServiceManager& services;
  std::function<std::optional<fs::path>()> own_file;
  std::function<bool(const fs::path&)> installed_place_ok;
  std::function<Result<void, std::error_code>(const fs::path&)> secure_data_folder;
  std::function<void(const fs::path& program)> end_app_processes;
  std::function<std::vector<vq::os::UnitFile>(const fs::path& program)> units;
  std::function<void()> sleep_one_second;
  std::function<int()> run_dispatcher;
  std::function<int()> run_console;
  std::function<int(const fs::path& installer, const fs::path& output, bool enrolled)> run_confirm;
  // Where --help and --version print (standard output when unset), and the version they name.
  std::ostream* out = nullptr;
  std::string version = "0.0.0";
  // Whether this process may change the system's services and the data folder (root).
  std::function<bool()> privileged = [] { return true; };
  // Tells the organization that this computer leaves (its signed deregistration), for an
  // uninstall whose service was not running to do it; none: nothing is told.
  std::function<Result<void, std::string>()> deregister = nullptr;
  // The privileged part, which systemd starts on its socket.
  std::function<int()> run_privileged = nullptr;
  // Makes the service's own system user where it is missing (as its package does) and answers
  // its ids; none: the data folder stays root's (no such user here).
  std::function<std::optional<std::pair<uid_t, gid_t>>()> service_user = nullptr;
  // Removes that user again, when this installation made it.
  std::function<void()> remove_service_user = nullptr;
};

// What --help prints.
std::string usage_text();

// The exit code of the mode the arguments select.
int service_cli_main(const std::vector<std::string>& args, CliPorts& ports);

}  // namespace vq::service
