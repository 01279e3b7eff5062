// A short time slice for the threads a picture waits on (the media loop, the encoder and the
// encoder's own workers, the transport's threads that pace and receive its packets). Under the
// kernel's fair scheduler (EEVDF, Linux 6.12 and later) a thread that asks for a shorter slice
// than the default gets an earlier deadline when it wakes, so it runs soon after its work arrives
// instead of after the slice of whatever busy thread holds the core; it does not get a larger
// share of the processor. Any user may ask this for its own threads; kernels without it ignore
// the request. VQ_SHORT_SLICE=0 leaves the default.
#pragma once

#include <chrono>

namespace vq::core {

inline constexpr std::chrono::microseconds kPictureThreadSlice{500};

// Asks for `slice` on the calling thread, keeping its policy and nice value; threads it starts
// afterwards inherit it. False when the request was refused or switched off.
bool ask_short_time_slice(std::chrono::microseconds slice = kPictureThreadSlice);

// The calling thread's slice as the kernel reports it (sched_getattr), or 0 where it cannot be read.
std::chrono::nanoseconds current_time_slice();

}  // namespace vq::core
