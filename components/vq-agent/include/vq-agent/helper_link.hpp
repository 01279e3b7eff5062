// The service's end of the link to the session helper: one writer shared by everything that
// sends the helper a message, swapped to the new link at every helper start, and the reader
// thread that turns each message of the helper into an event for the session loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vq-core/ending_thread.hpp"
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

// The helper runs as the person at the computer, so every event it sends is the person's own
// word (and, on a hostile computer, may be anything): it is recorded and forwarded as such, and
// nothing that protects the person from the technician is decided on it.

// What one event weighs in the service's memory: its encoded size and a fixed overhead.
std::size_t helper_event_bytes(const HelperEvent& event);

// The channel from the helpers' readers to the session: at most this many events and bytes. A
// reader that gets ahead waits, and with it the helper, whose writes then fill the link; so the
// helper can never make the service hold more than this.
inline constexpr std::size_t kHelperEventsMax = 1024;
inline constexpr std::size_t kHelperEventBytesMax = std::size_t{4} << 20;
std::pair<transport::Sender<HelperEvent>, transport::Receiver<HelperEvent>> helper_event_channel(
    std::size_t max_events = kHelperEventsMax, std::size_t max_bytes = kHelperEventBytesMax);

// The file data handed to the file writer and not yet written. The reader never waits for the
// disk: a file whose data would take the backlog past its limit is aborted instead (its finish
// is then refused), so a slow disk costs that file and never the service's memory.
class FileBacklog {
 public:
  static constexpr std::uint64_t kDefaultLimit = std::uint64_t{64} << 20;
  explicit FileBacklog(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}
  // Counts `n` more bytes on their way; false (and nothing counted) past the limit.
  bool take(std::uint64_t n);
  // The writer is done with `n` bytes.
  void give_back(std::uint64_t n);
  std::uint64_t queued() const { return queued_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> queued_{0};
};

// Where the reader hands file steps: the writer's queue, and its backlog (none: not counted).
struct FileWriteQueue {
  FileWriteQueue(transport::Sender<FileWrite> s, std::shared_ptr<FileBacklog> b = nullptr)
      : steps(std::move(s)), backlog(std::move(b)) {}
  transport::Sender<FileWrite> steps;
  std::shared_ptr<FileBacklog> backlog;
};

// The body of "vq-helper-in": reads `fd` (which it closes at its end) until the link ends.
// File writes go to `file_writes` when given, else are dropped. When the event channel has
// closed the thread ends without a HelperGone. `ended`, when given, is called last, with the
// reason the link ended (none: the session side went away first).
core::EndingThread spawn_helper_reader(int fd, transport::Sender<HelperEvent> events,
                                std::optional<FileWriteQueue> file_writes,
                                std::function<void(const std::optional<HelperGone>&)> ended = nullptr);

// Reads frames and turns them into events, on the calling thread; the reason the link ended, or
// none when the event channel closed first.
std::optional<HelperGone> read_from_helper(int fd, const transport::Sender<HelperEvent>& events,
                                           const std::optional<FileWriteQueue>& file_writes);

}  // namespace vq::agent
