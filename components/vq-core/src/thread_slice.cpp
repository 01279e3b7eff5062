#include "vq-core/thread_slice.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vq::core {

namespace {

// The kernel's struct sched_attr (first version, 48 bytes); glibc has no wrapper for it.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

bool read_attr(SchedAttr& attr) {
  std::memset(&attr, 0, sizeof attr);
  return ::syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u) == 0;
}

}  // namespace

bool ask_short_time_slice(std::chrono::microseconds slice) {
  const char* switch_value = std::getenv("VQ_SHORT_SLICE");
  if (switch_value && std::strcmp(switch_value, "0") == 0) return false;
  SchedAttr attr;
  if (!read_attr(attr)) return false;
  // Only the fair policies have a slice to ask for; real-time and idle threads stay as they are.
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return false;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = std::uint64_t(std::chrono::nanoseconds(slice).count());
  attr.sched_deadline = attr.sched_period = 0;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
}

std::chrono::nanoseconds current_time_slice() {
  SchedAttr attr;
  if (!read_attr(attr)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(attr.sched_runtime);
}

}  // namespace vq::core
