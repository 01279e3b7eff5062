// The names of this process's threads as Linux shows them.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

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

// The number of running threads of that name, once it is `expected` or after five seconds.
inline std::size_t threads_named(std::string_view name, std::size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto n = running_thread_names().count(std::string(name));
    if (n == expected || std::chrono::steady_clock::now() >= until) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vq::core::testing
