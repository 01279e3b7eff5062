// Development builds only: presses on the helper's buttons read from a FIFO, for the end-to-end
// tests, which cannot click (XTEST presses on our windows are dropped). A shipped helper has no
// such code.
//
//   VQ_HELPER_CONTROL=<FIFO>      lines "press <button id>" (ids of ui_model.hpp `button`)
//   VQ_HELPER_CONTROL_LOG=<file>  one line appended per command: "pressed <id>", "disabled <id>",
//                                 "absent <id>" or "bad <line>"
#pragma once

#include <QSocketNotifier>

#include <memory>
#include <string>
#include <string_view>

#include "vq-core/unique_fd.hpp"

namespace vq::helper_ui {

class PressControl {
 public:
  // None when VQ_HELPER_CONTROL is not set, or names nothing that opens as a FIFO (said on
  // stderr). Lives on the windows' thread.
  static std::unique_ptr<PressControl> from_environment();
  PressControl(const PressControl&) = delete;
  PressControl& operator=(const PressControl&) = delete;

 private:
  PressControl(int reader, int writer, std::string log_path);
  void readable();
  void run(std::string_view line);
  void log(const std::string& line) const;

  core::UniqueFd reader_;
  core::UniqueFd writer_;  // ours: the FIFO never reports an end when a writer closes it
  std::string log_path_;
  std::string buffer_;
  QSocketNotifier notifier_;
};

}  // namespace vq::helper_ui
