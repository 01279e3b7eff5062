// A fresh folder under the system temporary folder, removed with its contents.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace vq::core::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vq-core-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_plain(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// What may sit at a state file's name without being a state file to read.
enum class NotAStateFile { directory, fifo, symlink, oversized };

inline const char* name_of(NotAStateFile what) {
  switch (what) {
    case NotAStateFile::directory: return "directory";
    case NotAStateFile::fifo: return "fifo";
    case NotAStateFile::symlink: return "symlink";
    case NotAStateFile::oversized: return "oversized";
  }
  return "?";
}

inline constexpr NotAStateFile kNotStateFiles[] = {NotAStateFile::directory, NotAStateFile::fifo,
                                                   NotAStateFile::symlink, NotAStateFile::oversized};

// Replaces whatever is at p. The symlink points at link_to (best a good file,
// so that following it would succeed); the oversized file is a sparse 3 GiB.
inline void plant(NotAStateFile what, const std::filesystem::path& p, const std::filesystem::path& link_to) {
  std::filesystem::remove_all(p);
  bool ok = false;
  switch (what) {
    case NotAStateFile::directory:
      ok = std::filesystem::create_directory(p);
      break;
    case NotAStateFile::fifo:
      ok = ::mkfifo(p.c_str(), 0600) == 0;
      break;
    case NotAStateFile::symlink:
      ok = ::symlink(link_to.c_str(), p.c_str()) == 0;
      break;
    case NotAStateFile::oversized: {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ok = fd >= 0 && ::ftruncate(fd, off_t{3} << 30) == 0;
      if (fd >= 0) ::close(fd);
      break;
    }
  }
  if (!ok) throw std::runtime_error("cannot plant a " + std::string(name_of(what)) + " at " + p.string());
}

}  // namespace vq::core::testing
