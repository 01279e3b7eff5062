// Our own X windows (the person's consent and file questions, the session bar, ...): injected
// presses that would land on one of them are refused. The desktop program registers each
// top-level window it shows and removes it when the window goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace vq::input {

class OwnWindows {
 public:
  void add(std::uint32_t window);
  void remove(std::uint32_t window);
  bool contains(std::uint32_t window) const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> windows_;
};

// The registry of this process, which injectors use unless they are given another.
std::shared_ptr<OwnWindows> process_own_windows();

}  // namespace vq::input
