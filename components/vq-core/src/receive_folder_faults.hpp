// Points inside the received-file storage where a test can make a system call fail.
#pragma once

#include <functional>

namespace vq::core::detail {

enum class ReceiveStep {
  random,            // the part file's random name
  preallocate,       // reserving the offered size
  write,             // a write of received bytes
  flush,             // flushing the finished file to disk
  link,              // the hard link under the finished name
  rename_noreplace,  // the rename that never replaces, where hard links fail
};

// Asked before each step; a non-zero errno makes the step fail with it, as if the system call
// had. Only tests install one; an empty probe removes it.
using ReceiveFaultProbe = std::function<int(ReceiveStep)>;
void set_receive_fault_probe(ReceiveFaultProbe probe);

}  // namespace vq::core::detail
