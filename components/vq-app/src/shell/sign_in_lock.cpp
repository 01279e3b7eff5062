#include "vq-app/shell/sign_in_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "vq-os/single_instance.hpp"

namespace vq::app::shell {

namespace {

bool private_folder(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int open_lock_file(const std::optional<std::string>& runtime_dir) {
  std::string base;
  if (runtime_dir) {
    base = *runtime_dir;
  } else if (const char* value = std::getenv("XDG_RUNTIME_DIR")) {
    base = value;
  }
  if (base.empty() || base.front() != '/') return -1;
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return -1;
  int fd = -1;
  const std::string name(vq::os::kInstanceFolderName);
  if (private_folder(base_fd) && (::mkdirat(base_fd, name.c_str(), 0700) == 0 || errno == EEXIST)) {
    const int folder = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
      if (private_folder(folder)) fd = ::openat(folder, kSignInLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      ::close(folder);
    }
  }
  ::close(base_fd);
  return fd;
}

}  // namespace

SignInLockHold::~SignInLockHold() {
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::unique_ptr<SignInLockHold> acquire_sign_in_lock(const std::optional<std::string>& runtime_dir,
                                                     std::chrono::milliseconds wait) {
  const int fd = open_lock_file(runtime_dir);
  if (fd < 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<SignInLockHold>(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  return nullptr;
}

}  // namespace vq::app::shell
