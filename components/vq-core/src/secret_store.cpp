#include "vq-core/secret_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "state_file_read.hpp"

namespace vq::core {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A key that is wiped when it goes out of scope.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key file must be a regular file of the caller's, closed to everyone else. The caller's
// files are those of its file-system user id; setfsuid with an impossible id only answers it.
// A process whose filter refuses the call cannot have changed that id: it is the effective one.
std::error_code check_key_file(const struct stat& st) {
  auto owner = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (owner == static_cast<uid_t>(-1)) owner = ::geteuid();
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0)
    return std::make_error_code(std::errc::permission_denied);
  if (st.st_size != static_cast<off_t>(kKeyBytes)) return std::make_error_code(std::errc::bad_message);
  return {};
}

Result<void, std::error_code> read_key(const std::filesystem::path& path, Key& key) {
  auto read = detail::read_state_file(path, check_key_file);
  if (!read.ok()) return err(read.error());
  std::string& bytes = *read;
  const bool whole = bytes.size() == kKeyBytes;
  if (whole) std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!whole) return err(std::make_error_code(std::errc::bad_message));
  return {};
}

// A key is made in "<key file>.tmp-<pid>" and linked into place; a process
// killed meanwhile leaves its file behind. Removes those of processes that no
// longer exist: regular files of exactly that name in the key's folder, never
// one of a live process, never through a symbolic link. Best effort.
void remove_stale_temporary_keys(const std::filesystem::path& path) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const std::string prefix = path.filename().string() + ".tmp-";
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '0' || pid <= 0)
      continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Makes a new key file. A key made by someone else at the same moment wins:
// the new file is linked into place only if the name is still free.
Result<void, std::error_code> create_key(const std::filesystem::path& path) {
  // The temporary name is per process: threads of one process take turns, or one
  // would remove or link the other's half-written file.
  static std::mutex creating;
  std::lock_guard lock(creating);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err(ec);
  }
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeyBytes)) != 1)
    return err(std::make_error_code(std::errc::io_error));
  auto temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(last_error());
  bool ok = ::write(fd, key.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes) &&
            ::fsync(fd) == 0;
  const std::error_code write_error = ok ? std::error_code{} : last_error();
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return err(write_error ? write_error : std::make_error_code(std::errc::io_error));
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) return err(std::error_code(link_errno, std::generic_category()));
  return {};
}

Result<void, std::error_code> load_or_create_key(const std::filesystem::path& path, Key& key) {
  remove_stale_temporary_keys(path);
  auto loaded = read_key(path, key);
  if (loaded.ok()) return {};
  if (loaded.error() != std::make_error_code(std::errc::no_such_file_or_directory)) return loaded;
  VQ_TRY(create_key(path));
  return read_key(path, key);
}

bool too_long(std::size_t n) { return n > std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

std::filesystem::path user_secret_key_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = "/var/lib";
  }
  return base / "velmarquin" / "secret.key";
}

DataProtector::DataProtector(std::filesystem::path key_file, std::string_view label)
    : key_file_(std::move(key_file)), label_(label) {}

Result<SecretBytes, std::error_code> DataProtector::protect_data(
    std::span<const std::uint8_t> data) const {
  if (too_long(data.size()) || too_long(label_.size()))
    return err(std::make_error_code(std::errc::invalid_argument));
  Key key;
  VQ_TRY(load_or_create_key(key_file_, key));

  SecretBytes out(kNonceBytes + data.size() + kTagBytes);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1)
    return err(std::make_error_code(std::errc::io_error));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(label_.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(label_.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, data.data(),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out.data() + kNonceBytes + data.size()) != 1)
    return err(std::make_error_code(std::errc::io_error));
  return out;
}

Result<SecretBytes, std::error_code> DataProtector::unprotect_data(
    std::span<const std::uint8_t> blob) const {
  if (too_long(blob.size()) || too_long(label_.size()))
    return err(std::make_error_code(std::errc::invalid_argument));
  if (blob.size() < kNonceBytes + kTagBytes) return err(std::make_error_code(std::errc::bad_message));
  Key key;
  VQ_TRY(read_key(key_file_, key));

  const std::size_t n = blob.size() - kNonceBytes - kTagBytes;
  SecretBytes out(n);
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(blob.end() - kTagBytes, blob.end(), tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(label_.data());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), blob.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(label_.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, blob.data() + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return err(std::make_error_code(std::errc::bad_message));
  }
  return out;
}

}  // namespace vq::core
