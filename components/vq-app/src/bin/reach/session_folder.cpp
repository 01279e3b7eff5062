/*
 * Puts a gate in front of another receive folder: the helper host's snapshot is read before a file
 * is started and once more before it is published. The wrapped part file shares ownership of the
 * host, so the second look can still be taken however long the transfer lasted.
 */
#include "session_folder.hpp"

namespace vq::reach {

namespace {

core::PartFileError not_allowed() { return core::PartFileError{core::PartFileError::Kind::io, 0, "files are not accepted now"}; }

class GuardedPartFile final : public core::PartFile {
 public:
  GuardedPartFile(std::shared_ptr<const helper::HelperHost> host, std::unique_ptr<core::PartFile> file)
      : host_(std::move(host)), file_(std::move(file)) {}
  // Writes pass without a look at the gate; a gate that closes midway is noticed at publish.
  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override { return file_->write(bytes); }
  Result<std::string, std::string> publish() override {
    if (!files_saved_now(*host_)) {
      file_->discard();
      return err(not_allowed().text);
    }
    return file_->publish();
  }
  void discard() override { file_->discard(); }

 private:
  std::shared_ptr<const helper::HelperHost> host_;
  std::unique_ptr<core::PartFile> file_;
};

}  // namespace

bool files_saved_now(const helper::HelperHost& host) {
  const auto gate = host.snapshot();
  // Both halves must hold: file_saving 1 with no file_senders gives false, and so does file_saving
  // 0 with a sender listed.
  return (gate.file_saving == 1 || gate.file_saving == 2) && !gate.file_senders.empty();
}

Result<std::unique_ptr<core::PartFile>, core::PartFileError> SessionFolder::create_part_file(std::string_view name,
                                                                                             std::uint64_t size) {
  if (!files_saved_now(*host_)) return err(not_allowed());
  auto made = folder_->create_part_file(name, size);
  if (!made.ok()) return made;
  return std::unique_ptr<core::PartFile>(std::make_unique<GuardedPartFile>(host_, std::move(*made)));
}

std::unique_ptr<core::ReceiveFolder> person_receive_folder(std::shared_ptr<const helper::HelperHost> host) {
  const auto folder = core::get_receive_folder();
  if (!folder) return nullptr;
  return std::make_unique<SessionFolder>(std::move(host), std::make_unique<core::LocalReceiveFolder>(*folder));
}

}  // namespace vq::reach
