/*
 * Sends datagrams through a callback and queues those it cannot take yet, so that they leave in
 * the order they came.
 */
#include "send_backlog.hpp"

namespace vq::transport {

void SendBacklog::keep(ByteView bytes, const SocketAddr& destination) {
  held_.push_back({Bytes(bytes.begin(), bytes.end()), destination});
  held_bytes_ += bytes.size();
  // The newest datagram stays even when it alone exceeds the limit: with a limit of 10, a 12-byte
  // one pushes out all before it and is held.
  while (held_bytes_ > limit_ && held_.size() > 1) {
    held_bytes_ -= held_.front().bytes.size();
    held_.pop_front();
    ++dropped_;
  }
}

bool SendBacklog::send(ByteView bytes, const SocketAddr& destination) {
  if (!held_.empty()) {
    // Queued behind the others first, since sending it directly would overtake them.
    keep(bytes, destination);
    flush();
    return true;
  }
  switch (send_(bytes, destination)) {
    case SendOutcome::Sent: return true;
    case SendOutcome::Failed: return false;
    case SendOutcome::WouldBlock:
      ++would_block_;
      keep(bytes, destination);
      return true;
  }
  return false;
}

bool SendBacklog::flush() {
  while (!held_.empty()) {
    const auto& front = held_.front();
    const auto outcome = send_(front.bytes, front.destination);
    if (outcome == SendOutcome::WouldBlock) {
      ++would_block_;
      return false;
    }
    held_bytes_ -= front.bytes.size();
    held_.pop_front();  // sent, or refused for good
  }
  return true;
}

}  // namespace vq::transport
