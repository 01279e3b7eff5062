// Points inside an atomic write where a test can make it fail or stop.
#pragma once

#include <functional>

namespace vq::core::detail {

enum class AtomicWriteStep { opened, wrote, synced, closed };

// Called after each step; returning an error code makes the write fail there,
// as if the step itself had failed. Only tests install one.
using AtomicWriteProbe = std::function<std::error_code(AtomicWriteStep)>;
void set_atomic_write_probe(AtomicWriteProbe probe);

}  // namespace vq::core::detail
