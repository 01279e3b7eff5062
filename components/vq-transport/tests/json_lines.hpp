// JSON lines on standard output, for the programs that tests and benches drive over stdin and
// stdout: one object a line, and whole lines while several threads print.
#pragma once

#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vq::transport::testing {

inline void print(const nlohmann::json& j) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << j.dump() << std::endl;
}

}  // namespace vq::transport::testing
