// Dialogs shown by the small Qt program "vq-service-dialog" beside this one: the service
// program itself never loads Qt. One run of the program per dialog: the description goes to
// its standard input as one JSON line, the result comes back as one JSON line; a line "close"
// sent later closes the dialog as if cancelled.
#pragma once

#include <filesystem>
#include <string>

#include "consent.hpp"

namespace vq::service {

std::string dialog_to_json(const TaskDialog& d);
Result<DialogResult, std::string> dialog_result_from_json(std::string_view line);

class ProcessDialogPort final : public DialogPort {
 public:
  explicit ProcessDialogPort(std::filesystem::path program) : program_(std::move(program)) {}
  Result<DialogResult, std::string> show(const TaskDialog& dialog, const vq::core::DialogCloseFlag* close) override;
  int count_displays() override;

 private:
  std::filesystem::path program_;
};

}  // namespace vq::service
