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

// This user's folder that nobody else may write to (others may read it).
bool own_folder(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The lock file in a private folder of `base`, made 0700 when missing: -1 when the base is not
// an absolute path or fails `base_ok`, or the folder is not this user's alone.
int open_lock_in(const std::string& base, const std::string& name, bool (*base_ok)(int) = private_folder) {
  if (base.empty() || base.front() != '/') return -1;
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return -1;
  int fd = -1;
  if (base_ok(base_fd) && (::mkdirat(base_fd, name.c_str(), 0700) == 0 || errno == EEXIST)) {
    const int folder = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
      if (private_folder(folder)) fd = ::openat(folder, kSignInLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      ::close(folder);
    }
  }
  ::close(base_fd);
  return fd;
}

// The runtime folder's lock; without a usable runtime folder (XDG_RUNTIME_DIR unset, say), the
// same lock in the app's data folder, which every copy of the app of this user finds too.
int open_lock_file(const std::optional<std::string>& runtime_dir) {
  std::string base;
  if (runtime_dir) {
    base = *runtime_dir;
  } else if (const char* value = std::getenv("XDG_RUNTIME_DIR")) {
    base = value;
  }
  if (const int fd = open_lock_in(base, std::string(vq::os::kInstanceFolderName)); fd >= 0 || runtime_dir) return fd;
  std::string data;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') {
    data = d;
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    data = std::string(h) + "/.local/share";
    (void)::mkdir((std::string(h) + "/.local").c_str(), 0700);
    (void)::mkdir(data.c_str(), 0700);
  } else {
    return -1;
  }
  const std::string app = data + "/velmarquin";
  (void)::mkdir(app.c_str(), 0700);
  return open_lock_in(app, "locks", own_folder);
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
