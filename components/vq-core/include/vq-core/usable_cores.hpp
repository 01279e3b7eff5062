// How many processors the calling thread may run on: its affinity, which a container's cpuset
// or `taskset` narrows, rather than the machine's count. Work split over more threads than that
// waits for the slowest of them.
#pragma once

namespace vq::core {

// At least 1; the machine's count where the affinity cannot be read.
unsigned usable_cores();

}  // namespace vq::core
