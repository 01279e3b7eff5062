/*
 * Puts a received file into the home of whoever is at the console, doing the work on names under
 * that user's identity. A new file finds the active session, looks up its user, walks to the
 * receive folder and makes the part file there. The wrapper handed back keeps the user, so that
 * publishing, discarding or destroying it later takes the same identity again. Descriptors pass
 * between the steps as plain ints: a function that returns one leaves the closing to its caller.
 */
#include "user_receive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vq::service {

namespace fs = std::filesystem;
using core::PartFileError;

fs::path user_download_folder(const HelperUser& user) {
  const fs::path home(user.home);
  const fs::path dirs = home / ".config" / "user-dirs.dirs";
  // A regular file only (a fifo would hold the writer), and no more of it than a real one has.
  const int fd = ::open(dirs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  std::string text;
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      text.resize(65536);
      ssize_t got = 0, n = 0;
      // A read may return less than was asked for, so it repeats until the end, an error or 65536
      // bytes; the text is then cut to what came.
      while (got < static_cast<ssize_t>(text.size()) &&
             (n = ::read(fd, text.data() + got, text.size() - static_cast<std::size_t>(got))) > 0)
        got += n;
      text.resize(static_cast<std::size_t>(got));
    }
    ::close(fd);
  }
  // A file that is missing, unreadable or not regular leaves the text empty, which is handed to
  // the parser all the same.
  if (auto found = core::download_dir_from_user_dirs(text, home)) return *found;
  return home / "Downloads";
}

int open_folder_below(int base, const fs::path& relative) {
  // Works on a duplicate, so each step can close the folder it leaves while the caller's base
  // stays open.
  int current = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -errno;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // A download folder that is the home itself gives "." as its relative path; such parts name no
    // step down.
    if (name.empty() || name == "." || name == "/") continue;
    // O_NOFOLLOW does not stop "..", which would climb out of the base.
    if (name == "..") {
      ::close(current);
      return -EINVAL;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current, name.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means another process made the name in between; the second open still refuses it if
      // it is a link or not a folder.
      if (::mkdirat(current, name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        ::close(current);
        return -e;
      }
      next = ::openat(current, name.c_str(), kFlags);
    }
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(current);
    if (next < 0) return -e;
    current = next;
  }
  return current;
}

namespace {

// The part file of a console user: data goes through its open descriptor, every name is made,
// changed or removed as the user.
class UserPartFile final : public core::PartFile {
 public:
  UserPartFile(std::unique_ptr<core::PartFile> inner, HelperUser user) : inner_(std::move(inner)), user_(std::move(user)) {}
  ~UserPartFile() override {
    const ActingAsUser as(user_);
    // Without the user's identity nothing is removed: the part file stays for a later sweep.
    if (as.error()) (void)inner_.release();
    // Destroyed here, while the identity is still held; left to the member's own destruction, it
    // would run after the identity is given back.
    inner_.reset();
  }
  UserPartFile(const UserPartFile&) = delete;
  UserPartFile& operator=(const UserPartFile&) = delete;

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
  Result<std::string, std::string> publish() override {
    const ActingAsUser as(user_);
    if (as.error()) return err(std::string("cannot act as the user: ") + std::generic_category().message(as.error()));
    return inner_->publish();
  }
  void discard() override {
    const ActingAsUser as(user_);
    if (!as.error()) inner_->discard();
  }

 private:
  std::unique_ptr<core::PartFile> inner_;
  HelperUser user_;
};

PartFileError no_console_user(std::string text = {}) {
  return PartFileError{PartFileError::Kind::no_console_user, 0, std::move(text)};
}
// A full disk (or a used-up quota) is "no space" whichever step found it.
PartFileError io_error(int e) {
  if (e == ENOSPC || e == EDQUOT) return PartFileError{PartFileError::Kind::no_space, e, {}};
  return PartFileError{PartFileError::Kind::io, e, {}};
}

}  // namespace

Result<int, PartFileError> open_user_receive_folder(const HelperUser& user) {
  // A relative home would be resolved against the service's working directory.
  if (user.home.empty() || user.home.front() != '/') return err(no_console_user("no home folder"));
  const ActingAsUser as(user);
  if (as.error()) return err(io_error(as.error()));
  // The home folder's own path is the administrator's; below it nothing is followed.
  const int home = ::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return err(no_console_user("no home folder"));
  const fs::path home_path = fs::path(user.home).lexically_normal();
  const fs::path downloads = user_download_folder(user).lexically_normal();
  // With home /home/a, /home/a/Downloads gives "Downloads" and is walked from the home; /data/dl
  // gives "../../data/dl", so the walk starts at / with data/dl instead.
  const fs::path inside = downloads.lexically_relative(home_path);
  int base = home;
  fs::path relative = inside / core::kReceiveFolderName;
  if (inside.empty() || *inside.begin() == "..") {
    base = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    relative = downloads.relative_path() / core::kReceiveFolderName;
  }
  const int folder = base < 0 ? -errno : open_folder_below(base, relative);
  ::close(home);
  if (base != home && base >= 0) ::close(base);
  if (folder < 0) return err(io_error(-folder));
  return folder;
}

Result<std::unique_ptr<core::PartFile>, PartFileError> ConsoleReceiveFolder::create_part_file(std::string_view name,
                                                                                              std::uint64_t size) {
  const auto session = sessions_->active();
  if (!session) return err(no_console_user());
  // Looked up anew for each file: after a switch at the console the next file goes to the new
  // user, while one already begun stays with its own.
  auto user = look_up_(session->uid);
  if (!user || user->home.empty() || user->home.front() != '/') return err(no_console_user("no home folder"));
  auto folder = open_user_receive_folder(*user);
  if (!folder.ok()) return err(std::move(folder).error());
  // The identity taken inside open_user_receive_folder ended with that call, so making the file
  // needs it again.
  const ActingAsUser as(*user);
  if (as.error()) {
    ::close(*folder);
    return err(io_error(as.error()));
  }
  auto made = core::create_part_file_at(*folder, name, size);
  ::close(*folder);
  if (!made.ok()) return err(std::move(made).error());
  return std::unique_ptr<core::PartFile>(std::make_unique<UserPartFile>(std::move(*made), std::move(*user)));
}

}  // namespace vq::service
