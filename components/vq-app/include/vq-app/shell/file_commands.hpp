// The support window's file commands: answer an offered file, send one picked in the Open
// dialog, cancel a transfer, and show the folder received files go to. They hand the session's
// file engine a command and let it change the state and publish the View; nothing here locks
// the customer state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vq-app/shell/dispatcher.hpp"

namespace vq::customer {
class AppState;
}

namespace vq::app::shell {

struct FileCommandServices {
  // The customer side's state; none before the app's setup made it (calls are then refused).
  std::function<std::shared_ptr<customer::AppState>()> state;
  // The system's Open dialog owned by the window of that label; blocks until it closes. None when
  // the person cancelled or the dialog failed.
  std::function<std::optional<std::filesystem::path>(std::string_view owner)> pick_file;
  // Where received files go; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> receive_folder;
  // Shows a folder in the file manager; false when that could not be handed over.
  std::function<bool(const std::filesystem::path&)> open_folder;
  // Called as the Open dialog opens; what it returns is asked as the dialog closed with a file:
  // why the file picked may not be the person's choice (the technician's input was used while
  // the dialog was open, or was in play as it closed); none: it is sent. No function: every pick
  // is sent.
  std::function<std::function<std::optional<std::string>()>()> watch_pick;
  // Runs the Open dialog's wait away from the command pool; throws when it cannot.
  std::function<void(std::function<void()>)> spawn_blocking;
};

// The name a picked file is offered under: the path's last component, each byte that is not
// part of valid UTF-8 replaced by U+FFFD; empty when the path has no file name.
std::string offered_file_name(const std::filesystem::path& path);

// file_answer, file_send, file_cancel and file_open_folder.
void install_file_commands(CommandDispatcher& dispatcher, FileCommandServices services);

}  // namespace vq::app::shell
