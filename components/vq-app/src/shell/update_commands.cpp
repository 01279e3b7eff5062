#include "vq-app/shell/update_commands.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vq-app/shell/window_labels.hpp"
#include "vq-core/unique_fd.hpp"

extern char** environ;

namespace vq::app::shell {
namespace {

using core::UniqueFd;
using core::write_all;


// The whole file behind the descriptor when it is a regular file of exactly `size` bytes.
std::optional<UpdateBytes> read_exactly(int fd, std::uint64_t size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != size) return UpdateBytes();  // a size mismatch
  UpdateBytes bytes(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || got + static_cast<std::size_t>(n) == bytes.size()) {
      got += static_cast<std::size_t>(n);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);  // one byte more than expected shows a file that grew meanwhile
  return bytes;
}

}  // namespace

bool start_sealed_program(int fd, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"velmarquin-update"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  // Two forks: the installer is nobody's child here and outlives the app; an exec failure comes
  // back through the pipe, which a successful exec closes.
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // A script reads itself again through /dev/fd: the descriptor must survive the exec.
    (void)::fcntl(fd, F_SETFD, 0);
    ::fexecve(fd, argv.data(), environ);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

std::filesystem::path update_lock_path(const StagedUpdate& staged) {
  return staged.installer.parent_path().parent_path() / kUpdateLockFile;
}

ApplyResult apply_staged_update(StagedUpdateSlot& slot, const UpdateLaunch& launch) {
  bool busy = false;
  const auto staged = slot.begin_apply(busy);
  if (busy) return ApplyResult::busy;
  if (!staged) return ApplyResult::nothing_staged;
  // Another copy of the app (one per session bus at most, but two without a runtime folder)
  // may be applying the same update: the lock in the data folder lets one installer start. The
  // slot keeps it once the installer started, until this process ends.
  const int lock = ::open(update_lock_path(*staged).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    slot.end_apply();
    return ApplyResult::busy;
  }
  const auto discard = [&slot, lock](ApplyResult r) {
    if (lock >= 0) ::close(lock);
    slot.clear();
    return r;
  };
  UniqueFd file(::open(staged->installer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return discard(ApplyResult::unreadable);
  const auto bytes = read_exactly(file.get(), staged->candidate.size);
  if (!bytes) return discard(ApplyResult::unreadable);
  if (check_artifact_digest(staged->candidate, *bytes) != DigestCheck::ok) return discard(ApplyResult::mismatch);
  // The checked bytes go into a memory file sealed against every change; that file runs, so
  // nothing done to the staged path after this check can change what starts.
  UniqueFd sealed(::memfd_create("velmarquin-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (sealed.get() < 0 || !write_all(sealed.get(), bytes->data(), bytes->size()) ||
      ::fcntl(sealed.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return discard(ApplyResult::not_started);
  if (launch.after_check) launch.after_check(*staged);
  if (!launch.start || !launch.start(sealed.get(), kInstallerArguments)) return discard(ApplyResult::not_started);
  if (lock >= 0) slot.hold_apply_lock(lock);
  return ApplyResult::started;
}

void install_update_commands(CommandDispatcher& dispatcher, AppHandle& app, StagedUpdateSlot& slot,
                             UpdateLaunch launch) {
  (void)dispatcher.set_body("update_ready", [&slot](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) {
      invoke.resolver.reject(nullptr);
      return;
    }
    const auto version = slot.pending_version();
    invoke.resolver.resolve(version ? nlohmann::json(*version) : nlohmann::json(nullptr));
  });
  (void)dispatcher.set_body("apply_update", [&app, &slot, launch = std::move(launch)](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) {
      invoke.resolver.reject(nullptr);
      return;
    }
    if (apply_staged_update(slot, launch) != ApplyResult::started) {
      invoke.resolver.resolve(false);
      return;
    }
    invoke.resolver.resolve(true);
    app.exit(0);
  });
}

}  // namespace vq::app::shell
