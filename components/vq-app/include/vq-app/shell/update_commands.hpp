// The console's update commands: update_ready names the staged version, apply_update checks
// the staged installer once more and starts exactly the bytes it checked.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vq-app/shell/app_windows.hpp"
#include "vq-app/shell/dispatcher.hpp"
#include "vq-app/shell/self_updater.hpp"

namespace vq::app::shell {

// The arguments the installer is started with.
inline const std::vector<std::string> kInstallerArguments = {"/S", "/UPDATE", "/R"};

// Starts the program held by a sealed in-memory file (its descriptor) with the arguments,
// detached, not waited for. False when the process could not be created or the program
// could not be executed.
bool start_sealed_program(int fd, const std::vector<std::string>& arguments);

struct UpdateLaunch {
  std::function<bool(int fd, const std::vector<std::string>& arguments)> start = start_sealed_program;
  // Called once the installer's bytes are checked and sealed, before they are started (tests).
  std::function<void(const StagedUpdate&)> after_check;
};

enum class ApplyResult { nothing_staged, unreadable, mismatch, not_started, started, busy };

// The lock an apply holds in the data folder (the staged installer's folder's parent).
inline constexpr const char* kUpdateLockFile = "update.lock";
std::filesystem::path update_lock_path(const StagedUpdate& staged);

// apply_update's work: the staged file is read once through a descriptor (a regular file, not
// a link, of the expected size), its bytes checked and copied into a sealed memory file, and
// that file is what runs. One update at a time: while this process applies it, or another
// copy of the app holds the data folder's update lock, a second apply is refused (busy) and
// changes nothing. Any failure after a staged record was found empties the slot.
ApplyResult apply_staged_update(StagedUpdateSlot& slot, const UpdateLaunch& launch);

// update_ready and apply_update, for console windows only; a started installer ends the app
// with exit code 0.
void install_update_commands(CommandDispatcher& dispatcher, AppHandle& app, StagedUpdateSlot& slot,
                             UpdateLaunch launch = {});

}  // namespace vq::app::shell
