// Received files land in the console user's own download folder, under "Velmarquin", written as
// that user: around each file operation the calling thread (only it) takes the user's
// file-system ids and groups, so the service never writes as root into a folder the user
// controls. The way there is walked one folder at a time from the user's home without
// following a link, and every name is made new (never opened if it exists).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "acting_as_user.hpp"
#include "console_session.hpp"
#include "helper_launch.hpp"
#include "vq-core/receive_folder.hpp"

namespace vq::service {

// The download folder from the user's home: XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs, else
// ~/Downloads. Read as the user.
std::filesystem::path user_download_folder(const HelperUser& user);

// Opens (making what is missing, mode 0700) each folder of `path` in turn below `base` (an open
// directory), never following a link: a link anywhere on the way fails with ELOOP or ENOTDIR.
// The new descriptor, or -errno.
int open_folder_below(int base, const std::filesystem::path& relative);

// The user's receive folder ("Velmarquin" in their download folder), made where missing and
// opened as the user, no link followed on the way below the home folder. The descriptor, or
// why not.
Result<int, core::PartFileError> open_user_receive_folder(const HelperUser& user);

// The receive folder of whoever uses the computer's screen now.
class ConsoleReceiveFolder final : public core::ReceiveFolder {
 public:
  ConsoleReceiveFolder(std::shared_ptr<ConsoleSessions> sessions,
                       std::function<std::optional<HelperUser>(uid_t)> look_up = look_up_user)
      : sessions_(std::move(sessions)), look_up_(std::move(look_up)) {}
  Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view name,
                                                                                std::uint64_t size) override;

 private:
  std::shared_ptr<ConsoleSessions> sessions_;
  std::function<std::optional<HelperUser>(uid_t)> look_up_;
};

}  // namespace vq::service
