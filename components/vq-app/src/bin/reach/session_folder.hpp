// Where the reach agent's sessions save received files: the desktop app's receive folder
// ("Velmarquin" in the person's download folder), written only while the session's gate lets
// somebody send files and says they are saved (the person asked, or saved without asking), when
// a file is started and again when it is finished. A file the gate no longer allows at its end
// is removed, never published.
#pragma once

#include <filesystem>
#include <memory>

#include "vq-core/receive_folder.hpp"
#include "vq-helper/helper_host.hpp"

namespace vq::reach {

class SessionFolder final : public core::ReceiveFolder {
 public:
  SessionFolder(std::shared_ptr<const helper::HelperHost> host, std::unique_ptr<core::ReceiveFolder> folder)
      : host_(std::move(host)), folder_(std::move(folder)) {}
  Result<std::unique_ptr<core::PartFile>, core::PartFileError> create_part_file(std::string_view name,
                                                                                std::uint64_t size) override;

 private:
  std::shared_ptr<const helper::HelperHost> host_;
  std::unique_ptr<core::ReceiveFolder> folder_;
};

// Whether the gate lets received files be saved now: they are saved (asked or not) and somebody
// may send them.
bool files_saved_now(const helper::HelperHost& host);

// The session folder over the desktop app's receive folder; none without a home folder.
std::unique_ptr<core::ReceiveFolder> person_receive_folder(std::shared_ptr<const helper::HelperHost> host);

}  // namespace vq::reach
