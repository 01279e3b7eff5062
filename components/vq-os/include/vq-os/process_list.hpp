// The running processes, to end copies of the desktop app before the service is removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vq::os {

struct ProcessEntry {
  pid_t pid = 0;
  std::filesystem::path image;  // what /proc/<pid>/exe names
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  virtual std::vector<ProcessEntry> list() = 0;  // at most 4096 entries
  // Ends the process at once; true when the signal was delivered.
  virtual bool terminate(pid_t pid) = 0;
  // Waits until the process has ended or the time is up.
  virtual void wait_gone(pid_t pid, std::chrono::milliseconds limit) = 0;
};

// /proc and signals, processes of this machine.
class LinuxProcessList final : public ProcessList {
 public:
  std::vector<ProcessEntry> list() override;
  bool terminate(pid_t pid) override;
  void wait_gone(pid_t pid, std::chrono::milliseconds limit) override;
};

// Ends every process whose image is the target file (compared after resolving both), waiting
// up to 5 seconds for each. Never fails; a target that does not resolve ends nothing.
void end_processes_of(ProcessList& processes, const std::filesystem::path& target);

}  // namespace vq::os
