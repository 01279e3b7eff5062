/*
 * Counts the CPUs the calling thread may be scheduled on, falling back to the hardware count and
 * never answering zero.
 */
#include "vq-core/usable_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vq::core {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace vq::core
