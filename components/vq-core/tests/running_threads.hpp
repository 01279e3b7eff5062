// The names of this process's threads as Linux shows them.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

namespace vq::core::testing {

inline std::multiset<std::string> running_thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace vq::core::testing
