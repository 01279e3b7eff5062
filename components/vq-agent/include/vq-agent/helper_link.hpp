// The service's end of the link to the session helper: one writer shared by everything that
// sends the helper a message, swapped to the new link at every helper start, and the reader
// thread that turns each message of the helper into an event for the session loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vq-os/frame_link.hpp"
#include "vq-proto/velmarquin/agent/v1/agent.hpp"
#include "vq-transport/channel.hpp"

namespace vq::agent {

using ToHelper = ::velmarquin::agent::v1::ToHelper;
using FromHelper = ::velmarquin::agent::v1::FromHelper;
using FileWrite = ::velmarquin::agent::v1::FileWrite;

class HelperLink {
 public:
  // The new helper's link; the previous writer is closed now, and the generation moves on.
  void replace(int fd);
  void drop();
  std::uint64_t generation() const { return generation_.load(); }
  // Never fails for the caller, and never waits for the helper: a message over 1 MiB, or one
  // for a helper that is gone or stalled, is dropped.
  void send(const ToHelper& message);
  // Only while the link is still the one of `generation` (a file writer's answers).
  void send_if_current(const ToHelper& message, std::uint64_t generation);

 private:
  std::mutex mutex_;
  std::unique_ptr<os::FrameWriter> writer_;
  std::atomic<std::uint64_t> generation_{0};
};

struct HelperGone {
  enum class Reason : std::uint8_t { closed, too_large, malformed, io };
  Reason reason = Reason::closed;
  std::string detail;
};

// What the reader hands the session loop: every kind of FromHelper but FileWrite (which goes to
// the file writer), with the records' out-of-range values made unspecified, or the end.
struct HelperEvent {
  std::variant<FromHelper, HelperGone> what;
};

// The body of "vq-helper-in": reads `fd` (which it closes at its end) until the link ends.
// File writes go to `file_writes` when given (waiting while that queue is full), else are
// dropped. When the event channel has closed the thread ends without a HelperGone.
std::thread spawn_helper_reader(int fd, transport::Sender<HelperEvent> events,
                                std::optional<transport::Sender<FileWrite>> file_writes);

// Reads frames and turns them into events, on the calling thread.
void read_from_helper(int fd, const transport::Sender<HelperEvent>& events,
                      const std::optional<transport::Sender<FileWrite>>& file_writes);

}  // namespace vq::agent
