// A private temporary folder standing in for the user's runtime folder; removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vq-os/single_instance.hpp"

namespace vq::app::shell::testing {

class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vq-app-runtime-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~RuntimeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;
  const std::string& path() const { return path_; }
  // Whether the instance folder inside holds an object of that name.
  bool holds(const std::string& name) const {
    return std::filesystem::exists(std::filesystem::path(path_) / vq::os::kInstanceFolderName / name);
  }

 private:
  std::string path_;
};

}  // namespace vq::app::shell::testing
