// Frames over a Unix stream socket: a 4-byte big-endian length and that many bytes, at most
// 1 MiB. The service and the session helper talk this way over a socketpair.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "vq-core/result.hpp"

namespace vq::os {

inline constexpr std::uint32_t kMaxFrameBytes = 1048576;

struct FrameError {
  // closed: the stream ended between frames. torn: it ended inside a frame (header or body).
  // too_large: a header announced more than kMaxFrameBytes. io: any other read failure.
  enum class Kind : std::uint8_t { closed, torn, too_large, io };
  Kind kind = Kind::io;
  std::uint32_t announced = 0;  // too_large
  int system_error = 0;         // io
  std::string describe() const;
};

// Reads one whole frame. Blocks; EINTR is retried.
Result<std::vector<std::uint8_t>, FrameError> read_frame(int fd);

// Header and body of one frame; none for a body above kMaxFrameBytes.
std::optional<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> body);

// Writes frames from a thread of its own, so that a sender never waits for the peer. The queue
// is bounded; when a stalled peer lets it fill up, the link is ended (the socket is shut down
// both ways, which the reader on either side sees as the end of the stream).
class FrameWriter {
 public:
  struct Limits {
    std::size_t max_frames = 1024;
    std::size_t max_bytes = 8u << 20;
  };
  enum class Sent : std::uint8_t { queued, too_large, ended };

  // Takes its own duplicate of `fd`.
  explicit FrameWriter(int fd) : FrameWriter(fd, Limits{}) {}
  FrameWriter(int fd, Limits limits);
  ~FrameWriter();  // close()
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues one frame; never blocks on the peer. Frames keep the order of their send calls.
  Sent send(std::span<const std::uint8_t> body);
  // For a sender that paces itself rather than have the link end: waits up to `limit` until a
  // frame of `bytes` more would keep the queue within half its limits (the other half stays for
  // everyone else); false when it would not, or the link has ended.
  bool wait_for_room(std::size_t bytes, std::chrono::milliseconds limit);
  bool ended() const;
  // Writes what is queued for up to `grace`, then ends the link (the socket is shut down both
  // ways) and joins the thread.
  void close(std::chrono::milliseconds grace = std::chrono::milliseconds{2000});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// SO_PEERCRED of a connected Unix socket.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace vq::os
