// A folder under /tmp for one test, removed with its content afterwards.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vq::service::testing {

// Gives tests a scratch folder with helpers to write, read back and list its files; paths built
// from it are valid only while the object lives.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/vq-service-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Replaces existing content; the temporary stream closes before returning, so a reader sees the
// whole text.
inline void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A missing file reads as an empty string, just like an empty one.
inline std::string slurp(const std::filesystem::path& p) {
  std::ostringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Names in a folder, part files included, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline const std::string kToken = "vqe_" + std::string(40, 'A') + "-_z";  // 47 bytes

}  // namespace vq::service::testing
