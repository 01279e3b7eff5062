// The helper's end of the link to the service: every message to the service goes through one
// HelperPipe, which queues it for the link's writer thread and never waits for the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "vq-os/frame_link.hpp"
#include "vq-proto/velmarquin/agent/v1/agent.hpp"

namespace vq::helper {

using FromHelper = ::velmarquin::agent::v1::FromHelper;
using ToHelper = ::velmarquin::agent::v1::ToHelper;

class HelperPipe {
 public:
  explicit HelperPipe(int fd) : writer_(fd) {}
  // Queues the message; a message over 1 MiB is dropped, and a failed link loses it silently.
  void write(const FromHelper& message);
  // Paces a sender of bulk data (see FrameWriter::wait_for_room).
  bool wait_for_room(std::size_t bytes, std::chrono::milliseconds limit) { return writer_.wait_for_room(bytes, limit); }
  void close() { writer_.close(); }
  bool ended() const { return writer_.ended(); }

 private:
  os::FrameWriter writer_;
};

}  // namespace vq::helper
