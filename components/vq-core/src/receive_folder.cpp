// The desktop app's receive folder on Linux: part files created new beside the finished files
// and reached through the folder's descriptor, so that every name stays inside the folder;
// finished names made by a hard link that fails when the name exists.
#include "vq-core/receive_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "receive_folder_faults.hpp"

namespace vq::core {

namespace fs = std::filesystem;

namespace detail {
namespace {
// Guards probe, which is both replaced and called under this lock. A probe must not call
// set_receive_fault_probe() itself, as std::mutex is not recursive.
std::mutex probe_mutex;
ReceiveFaultProbe probe;
}  // namespace
void set_receive_fault_probe(ReceiveFaultProbe p) {
  std::lock_guard lock(probe_mutex);
  probe = std::move(p);
}
}  // namespace detail

namespace {

using detail::ReceiveStep;

int injected(ReceiveStep step) {
  std::lock_guard lock(detail::probe_mutex);
  return detail::probe ? detail::probe(step) : 0;
}

// The errno of a call, or the one a test injects before it.
template <class Call>
int attempt(ReceiveStep step, Call call) {
  if (int e = injected(step)) return e;
  return call() == 0 ? 0 : errno;
}

std::string error_text(int e) { return std::generic_category().message(e); }

// One path component that stays in the folder.
bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Whether anything (a dangling link too) is there; a failed look counts as nothing.
bool exists_at(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Stem "report", extension "pdf" and n 2 give "report (2).pdf"; an empty extension adds no dot.
std::string numbered_name(std::string_view stem, std::string_view extension, unsigned n) {
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  if (!extension.empty()) {
    out += '.';
    out += extension;
  }
  return out;
}

// Tries the name itself, then the numbers from 1 to kMaxNameNumber; nullopt when all are taken.
// This is only a look and reserves nothing, so publish() must still cope with the name being
// taken.
std::optional<std::string> free_name(int dir, const std::string& name) {
  if (!exists_at(dir, name)) return name;
  const auto [stem, extension] = split_file_extension(name);
  for (unsigned n = 1; n <= kMaxNameNumber; ++n) {
    auto candidate = numbered_name(stem, extension, n);
    if (!exists_at(dir, candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_part_file_name(std::string_view name) {
  return name.size() >= kPartFileSuffix.size() && name.front() == '.' && name.ends_with(kPartFileSuffix);
}

// Removes part files whose last write lies 24 hours or more in the past; errors are ignored.
void tidy(int dir) {
  // fdopendir takes over the descriptor and closedir closes it, so the listing runs on a duplicate
  // and dir stays open for the caller.
  const int copy = ::dup(dir);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto as_ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!is_part_file_name(name)) continue;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = as_ns(st.st_mtim);
    // A write time in the future is left alone, and an age of exactly kPartFileMaxAge is old
    // enough to go. Writing renews the time, which keeps part files in active use.
    if (written > as_ns(now) || as_ns(now) - written < kPartFileMaxAge) continue;
    ::unlinkat(dir, name.c_str(), 0);
  }
  ::closedir(listing);
}

// One file being received, from its creation to publish() or discard(). It owns both descriptors,
// hence no copies. Either ending sets finished_, after which write() and publish() answer
// "closed"; an object destroyed before that discards its part file. dir_ stays open until the
// destructor because linking, renaming and removal all go through it.
class LocalPartFile final : public PartFile {
 public:
  LocalPartFile(int dir, int fd, std::string name, std::string part_name)
      : dir_(dir), fd_(fd), name_(std::move(name)), part_name_(std::move(part_name)) {}
  ~LocalPartFile() override {
    if (!finished_) discard();
    ::close(dir_);
  }
  LocalPartFile(const LocalPartFile&) = delete;
  LocalPartFile& operator=(const LocalPartFile&) = delete;

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (finished_ || fd_ < 0) return err(std::string("closed"));
    if (int e = injected(ReceiveStep::write)) return broke(error_text(e));
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // write may take fewer bytes than offered: of 10 bytes with 4 taken, the next round offers
      // the last 6. An interrupted call took nothing and is repeated as it was.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return broke(error_text(errno));
      if (n == 0) return broke("nothing written");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<std::string, std::string> publish() override {
    if (finished_) return err(std::string("closed"));
    // Set before anything can fail, so there is one attempt only: a failure below removes the part
    // file through failed(), and the destructor does not discard again.
    finished_ = true;
    // A file with a failed write holds bytes that were never received: it is never published.
    if (broken_) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return failed("a write failed");
    }
    if (fd_ >= 0) {
      // The mark goes on before the flush and the link, so that the finished file carries it;
      // a volume without user extended attributes leaves the file unmarked.
      ::fsetxattr(fd_, std::string(kOriginAttribute).c_str(), kOriginValue.data(), kOriginValue.size(), 0);
      int e = attempt(ReceiveStep::flush, [&] { return ::fsync(fd_); });
      // The descriptor is closed even when the flush failed, and the flush error wins over one
      // from close.
      const int closed = ::close(fd_);
      if (!e && closed != 0) e = errno;
      fd_ = -1;
      if (e) return failed(error_text(e));
    }
    // A round is repeated only when another file took the name between the look and the attempt.
    // If "a.txt" was free but linkat then reports EEXIST, the next round looks again and may
    // choose "a (1).txt". The limit of 8 keeps a busy folder from holding this loop forever.
    for (int round = 0; round < 8; ++round) {
      const auto chosen = free_name(dir_, name_);
      if (!chosen) break;
      const int linked = attempt(ReceiveStep::link, [&] {
        return ::linkat(dir_, part_name_.c_str(), dir_, chosen->c_str(), 0);
      });
      // The file now has two names; removing the part name leaves the data under the chosen one.
      if (linked == 0) {
        ::unlinkat(dir_, part_name_.c_str(), 0);
        return *chosen;
      }
      if (linked == EEXIST) continue;  // taken since the look: another name
      // No hard links on this volume: the part file itself is moved, never over anything.
      const int moved = attempt(ReceiveStep::rename_noreplace, [&] {
        return ::renameat2(dir_, part_name_.c_str(), dir_, chosen->c_str(), RENAME_NOREPLACE);
      });
      if (moved == 0) return *chosen;
      if (moved == EEXIST) continue;
      // EINVAL and ENOSYS mean that the file system or the kernel does not offer this kind of
      // rename; other errors would stop a plain rename too, so they end the attempt.
      if (moved != EINVAL && moved != ENOSYS) return failed(error_text(moved));
      // Nor a rename that refuses to replace: the name is taken first with a new empty file of
      // ours, which the part file then replaces.
      const int held = ::openat(dir_, chosen->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (held < 0 && errno == EEXIST) continue;
      if (held < 0) return failed(error_text(errno));
      ::close(held);
      if (::renameat(dir_, part_name_.c_str(), dir_, chosen->c_str()) == 0) return *chosen;
      // Saved first, since unlinkat may overwrite errno. The empty file that held the name is
      // removed so that it is not left looking like a received one.
      const int e = errno;
      ::unlinkat(dir_, chosen->c_str(), 0);
      return failed(error_text(e));
    }
    return failed("no free name");
  }

  void discard() override {
    if (finished_) return;
    finished_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_, part_name_.c_str(), 0);
  }

 private:
  // broken_ is never reset: even if later writes succeed, publish() refuses the file.
  Result<void, std::string> broke(std::string why) {
    broken_ = true;
    return err(std::move(why));
  }
  Result<std::string, std::string> failed(std::string why) {
    ::unlinkat(dir_, part_name_.c_str(), 0);
    return err(std::move(why));
  }

  int dir_;
  int fd_;
  bool finished_ = false;
  bool broken_ = false;
  // The wanted name; publish() returns the one really used, which may carry a number.
  std::string name_;
  std::string part_name_;
};

// Either the errno or the text is filled in; describe() uses the text when system_error is 0.
PartFileError io_error(int e) { return PartFileError{PartFileError::Kind::io, e, {}}; }
PartFileError io_error(std::string text) { return PartFileError{PartFileError::Kind::io, 0, std::move(text)}; }

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  // getpwuid_r puts the strings of pw into this buffer, so the path is copied out before the
  // buffer goes.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::string PartFileError::describe() const {
  const std::string what = system_error ? error_text(system_error) : text;
  switch (kind) {
    case Kind::no_space: return "no space: " + what;
    case Kind::no_console_user: return what.empty() ? std::string("no console user") : "no console user: " + what;
    case Kind::io: break;
  }
  return what;
}

Result<std::unique_ptr<PartFile>, PartFileError> LocalReceiveFolder::create_part_file(std::string_view name,
                                                                                      std::uint64_t size) {
  // Checked before the folder is made, so a refused name leaves nothing on disk.
  if (!is_single_name(name)) return err(io_error("not a file name"));
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return err(io_error(ec.value()));
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(io_error(errno));
  auto made = create_part_file_at(dir, name, size);
  ::close(dir);
  return made;
}

Result<std::unique_ptr<PartFile>, PartFileError> create_part_file_at(int folder, std::string_view name,
                                                                     std::uint64_t size) {
  if (!is_single_name(name)) return err(io_error("not a file name"));
  // Our own duplicate, so the caller may close its descriptor at once. The LocalPartFile takes it
  // over at the end; each earlier return has to close it.
  const int dir = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return err(io_error(errno));
  tidy(dir);

  std::uint8_t random[8];
  const int no_random = attempt(ReceiveStep::random, [&] {
    return ::getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random) ? 0 : -1;
  });
  if (no_random) {
    ::close(dir);
    return err(io_error("no randomness"));
  }
  std::uint64_t number = 0;
  // The last byte ends up highest: bytes 01 00 00 00 00 00 00 00 give 1, printed as
  // 0000000000000001. The 16 digits and the terminator fill digits exactly.
  for (int i = 7; i >= 0; --i) number = (number << 8) | random[i];
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
  const std::string part_name = "." + std::string(digits) + std::string(kPartFileSuffix);

  const int fd = ::openat(dir, part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return err(io_error(e));
  }
  int e = 0;
  // A larger size would not fit off_t in the casts below. Size 0 skips the reservation, because
  // fallocate refuses a length of zero.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    e = EFBIG;
  } else if (size > 0) {
    // Reserving now reports a full disk before any data arrives. Mode 0 also sets the file length,
    // so the writes fill the file from its start rather than extend it.
    e = attempt(ReceiveStep::preallocate, [&] { return ::fallocate(fd, 0, 0, static_cast<off_t>(size)); });
    // Volumes that cannot reserve space get the size alone.
    if (e == EOPNOTSUPP || e == ENOSYS) e = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }
  if (e) {
    ::close(fd);
    ::unlinkat(dir, part_name.c_str(), 0);
    ::close(dir);
    const bool full = e == ENOSPC || e == EDQUOT;
    return err(PartFileError{full ? PartFileError::Kind::no_space : PartFileError::Kind::io, e, {}});
  }
  return std::unique_ptr<PartFile>(std::make_unique<LocalPartFile>(dir, fd, std::string(name), part_name));
}

// Reads the XDG_DOWNLOAD_DIR line of a user-dirs.dirs text: with home /home/u,
// XDG_DOWNLOAD_DIR="$HOME/Files" gives /home/u/Files. A malformed line is skipped and leaves an
// earlier result in place; of several good lines the last one counts.
std::optional<fs::path> download_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moved on before the line is parsed, so that each continue below goes to the next line
    // instead of looping on this one.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto skip_blanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with("XDG_DOWNLOAD_DIR")) continue;
    line.remove_prefix(16);
    skip_blanks();
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skip_blanks();
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    std::string path;
    bool relative = false;
    // Only a slash or the closing quote may follow, so "$HOMEX/a" is refused, while "$HOME" and
    // "$HOME/" both mean the home folder itself.
    if (line.starts_with("$HOME")) {
      line.remove_prefix(5);
      relative = true;
      if (!line.empty() && line.front() == '/') line.remove_prefix(1);
      else if (line.empty() || line.front() != '"') continue;
    } else if (line.empty() || line.front() != '/') {
      continue;  // only "$HOME/..." or absolute paths
    }
    bool closed = false;
    while (!line.empty()) {
      char c = line.front();
      line.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      // A backslash makes the next character literal, so an escaped quote does not end the path.
      if (c == '\\' && !line.empty()) {
        c = line.front();
        line.remove_prefix(1);
      }
      path.push_back(c);
    }
    if (!closed || path.find('\0') != std::string::npos) continue;
    found = relative ? (path.empty() ? home : home / path) : fs::path(path);
  }
  return found;
}

// An absolute XDG_CONFIG_HOME replaces ~/.config. Without a usable entry there the parent is
// ~/Downloads; nullopt comes back only when no home folder is found. Nothing is created here.
std::optional<fs::path> get_receive_folder() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
  std::optional<fs::path> downloads;
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (in) {
    // At most 65536 bytes are read. An entry cut off there has no closing quote, so the parser
    // ignores it.
    std::string text(65536, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    downloads = download_dir_from_user_dirs(text, *home);
  }
  return (downloads ? *downloads : *home / "Downloads") / kReceiveFolderName;
}

// Gives nullopt when something already has the numbered name, a dangling link included, so a
// caller can go on to the next n. A failed look counts as free, and the name is not reserved.
std::optional<std::string> try_numbered_name(const fs::path& folder, std::string_view stem,
                                             std::string_view extension, unsigned n) {
  auto candidate = numbered_name(stem, extension, n);
  std::error_code ec;
  const auto status = fs::symlink_status(folder / candidate, ec);
  if (!ec && status.type() != fs::file_type::not_found) return std::nullopt;
  return candidate;
}

}  // namespace vq::core
