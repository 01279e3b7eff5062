/*
 * Runs a program to its end or to a time limit and reports its exit status and the tail of its
 * error output. Input and standard output go to /dev/null; standard error goes to a memory file,
 * read once the program has ended, so it cannot block on a full pipe while we wait.
 */
#include "vq-os/run_program.hpp"

#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vq::os {
namespace {

// What a program wrote into a memory file, its last lines kept short and on one line.
std::string said_by(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buf[2048];
  const off_t size = lseek(fd, 0, SEEK_END);
  // Only the last 2048 bytes are kept: of 5000 written, reading starts at 2952.
  const off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
  const ssize_t n = pread(fd, buf, sizeof buf, from);
  if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  if (argv.empty()) return r;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int said = memfd_create("vq-said", MFD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (said >= 0)
    posix_spawn_file_actions_adddup2(&actions, said, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Returned with started still unset, which tells a failed start from a program that ran and
  // failed.
  if (rc != 0) {
    if (said >= 0) close(said);
    return r;
  }
  r.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polled before the deadline is looked at, so a program that has already ended is reported as
    // such even when the time is up.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A program ended by a signal has no exit code and gets -1.
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait is short as a rule; it reaps the child, which would
      // otherwise stay a zombie.
      waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  r.said = said_by(said);
  if (said >= 0) close(said);
  return r;
}

}  // namespace vq::os
