#include "vq-core/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "state_file_faults.hpp"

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

}  // namespace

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
  const auto temp = temporary_path_for(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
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

  if (::rename(temp.c_str(), target.c_str()) != 0) return err(last_error());

  // Make the rename itself durable; the new content is already in place, so a
  // failure here is not reported as a failed write.
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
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

}  // namespace vq::core
