// What the transport's socket could not take yet. The socket is never allowed to block the
// transport thread: a datagram the kernel refuses for want of room (its send buffer is full, as
// when the bottleneck is this computer's own uplink) waits here, in order, and goes out when the
// kernel has room again. The backlog is bounded: beyond its limit the oldest datagrams go, as a
// full queue on the way would drop them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "vq-transport/types.hpp"

namespace vq::transport {

enum class SendOutcome { Sent, WouldBlock, Failed };

class SendBacklog {
 public:
  using SendCall = std::function<SendOutcome(ByteView, const SocketAddr&)>;
  static constexpr std::size_t kDefaultLimit = 512 * 1024;

  explicit SendBacklog(SendCall send, std::size_t limit = kDefaultLimit) : send_(std::move(send)), limit_(limit) {}

  // Sends at once when nothing waits and the kernel takes it; otherwise keeps it. False only when
  // the system refused the datagram for another reason than room.
  bool send(ByteView bytes, const SocketAddr& destination);
  // Hands over what waits until the kernel refuses again; true when nothing is left.
  bool flush();

  bool empty() const { return held_.empty(); }
  std::size_t held_bytes() const { return held_bytes_; }
  std::uint64_t would_block() const { return would_block_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    Bytes bytes;
    SocketAddr destination;
  };
  void keep(ByteView bytes, const SocketAddr& destination);

  SendCall send_;
  std::size_t limit_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  std::uint64_t would_block_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace vq::transport
