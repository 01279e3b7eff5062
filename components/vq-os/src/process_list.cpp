/*
 * Finds running programs through /proc and ends those that run a given file. end_processes_of()
 * works on the ProcessList interface, so the matching does not depend on how processes are listed
 * or killed.
 */
#include "vq-os/process_list.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

namespace vq::os {

namespace fs = std::filesystem;

std::vector<ProcessEntry> LinuxProcessList::list() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end && out.size() < 4096; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str(), &rest, 10);
    // Entries of /proc that are not processes, such as "self" or "meminfo", leave characters after
    // the number and are skipped.
    if (name.empty() || *rest != '\0' || pid <= 0) continue;
    std::error_code link_ec;
    fs::path image = fs::read_symlink(it->path() / "exe", link_ec);
    // The link cannot be read for kernel threads or, without the rights, for other users'
    // processes; those are left out.
    if (link_ec) continue;
    out.push_back({static_cast<pid_t>(pid), std::move(image)});
  }
  return out;
}

bool LinuxProcessList::terminate(pid_t pid) { return kill(pid, SIGKILL) == 0; }

void LinuxProcessList::wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  // A pidfd turns readable when its process exits, so poll() returns then or at the limit.
  pollfd p{fd, POLLIN, 0};
  (void)poll(&p, 1, static_cast<int>(limit.count()));
  close(fd);
}

void end_processes_of(ProcessList& processes, const fs::path& target) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(target, ec);
  if (ec) return;
  for (const auto& entry : processes.list()) {
    if (entry.pid <= 0) continue;
    bool match = entry.image == wanted;
    // The plain comparison comes first; resolving the image covers a path that reaches the same
    // file through links.
    if (!match) {
      std::error_code image_ec;
      const fs::path image = fs::canonical(entry.image, image_ec);
      match = !image_ec && image == wanted;
    }
    if (match && processes.terminate(entry.pid)) processes.wait_gone(entry.pid, std::chrono::milliseconds(5000));
  }
}

}  // namespace vq::os
