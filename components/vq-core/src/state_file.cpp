#include "vq-core/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "state_file_faults.hpp"
#include "state_file_read.hpp"

namespace vq::core {

namespace detail {
namespace {
AtomicWriteProbe& probe_slot() {
  static AtomicWriteProbe probe;
  return probe;
}
}  // namespace
void set_atomic_write_probe(AtomicWriteProbe probe) { probe_slot() = std::move(probe); }
}  // namespace detail

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code probe(detail::AtomicWriteStep step) {
  auto& p = detail::probe_slot();
  return p ? p(step) : std::error_code{};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

// Holds an exclusive flock on the folder of a target while one write runs.
//
// The lock is on the folder itself rather than on a lock file beside the
// target: it adds no file to the folder's layout, there is no lock file that
// could be left behind, planted in advance or linked elsewhere, and the folder
// is open anyway to make the rename durable. An flock belongs to the open file
// description, so two opens of the folder exclude each other between threads
// of one process as well as between processes, and the kernel drops the lock
// when a writer dies. The price is that writers of different files in one
// folder wait for each other; state files are few, small and rarely written.
class FolderLock {
 public:
  explicit FolderLock(int dir) : dir_(dir) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Unlocks explicitly: a child forked meanwhile shares the open folder and
  // would otherwise keep the lock until it closes its copy.
  ~FolderLock() {
    if (locked_) (void)::flock(dir_, LOCK_UN);
  }
  std::error_code lock() {
    while (::flock(dir_, LOCK_EX) != 0) {
      if (errno != EINTR) return last_error();
    }
    locked_ = true;
    return {};
  }

 private:
  int dir_;
  bool locked_ = false;
};

class StateFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vq-state-file"; }
  std::string message(int e) const override {
    switch (static_cast<StateFileErrc>(e)) {
      case StateFileErrc::not_regular_file:
        return "not a regular file";
      case StateFileErrc::too_large:
        return "larger than a state file may be (" + std::to_string(kStateFileMaxBytes) + " bytes)";
    }
    return "unknown state file error";
  }
};

}  // namespace

std::error_code make_error_code(StateFileErrc e) {
  static const StateFileCategory category;
  return {static_cast<int>(e), category};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) {
    temp_name = name + ".new";
  } else {
    temp_name = name.substr(0, dot) + ".new";
  }
  return target.parent_path() / temp_name;
}

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes) {
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const auto name = target.filename();
  const auto temp_name = temporary_path_for(target).filename();

  // Every step below goes through the folder opened here, the folder locked.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return err(last_error());
  FolderLock lock(dir.get());
  if (auto e = lock.lock()) return err(e);

  // With the lock held, a temporary file present is a dead writer's leftover.
  // Its mode, owner and links are not ours to trust, so it goes and a new one
  // is made; unlinking a name never touches a file it is linked or points to.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) return err(last_error());
  Fd fd(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 0600));
  if (fd.get() < 0) return err(last_error());
  if (auto e = probe(detail::AtomicWriteStep::opened)) return err(e);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) return err(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (auto e = probe(detail::AtomicWriteStep::wrote)) return err(e);

  if (::fsync(fd.get()) != 0) return err(last_error());
  if (auto e = probe(detail::AtomicWriteStep::synced)) return err(e);
  if (auto e = fd.close()) return err(e);
  if (auto e = probe(detail::AtomicWriteStep::closed)) return err(e);

  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) return err(last_error());

  // Make the rename itself durable; the new content is already in place, so a
  // failure here is not reported as a failed write.
  (void)::fsync(dir.get());
  return {};
}

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view text) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()));
}

Result<void, std::error_code> write_leaving_marker(const std::filesystem::path& folder) {
  return write_file_atomic(folder / kLeavingMarkerName, kLeavingMarkerContent);
}

Result<std::string, std::error_code> detail::read_state_file(const std::filesystem::path& path,
                                                             StateFileCheck check) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It changes nothing for a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return err(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_error());
  if (check) {
    if (auto e = check(st)) return err(e);
  }
  if (!S_ISREG(st.st_mode)) return err(make_error_code(StateFileErrc::not_regular_file));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kStateFileMaxBytes)
    return err(make_error_code(StateFileErrc::too_large));

  // The size is a first guess only: the file may grow while it is read, so the
  // reading stops one byte past the cap.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  while (done <= kStateFileMaxBytes) {
    if (done == text.size()) text.resize(std::min(text.size() * 2, kStateFileMaxBytes + 1));
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kStateFileMaxBytes) return err(make_error_code(StateFileErrc::too_large));
  text.resize(done);
  return text;
}

Result<std::string, std::error_code> read_state_file(const std::filesystem::path& path) {
  return detail::read_state_file(path, nullptr);
}

}  // namespace vq::core
