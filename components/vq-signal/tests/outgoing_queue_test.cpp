// What waits on a connection's outgoing queue, in bytes: counted as payloads are sent, given
// back as the connection's task takes them, nothing once the task has let go.
#include <gtest/gtest.h>

#include "vq-signal/signal_events.hpp"

namespace vq::signal {
namespace {

Payload signal_of(std::size_t bytes) {
  ses::Signal s;
  s.to_participant_id = "tech-1";
  s.payload.emplace<1>(std::string(bytes, 'x'));
  return Payload(std::move(s));
}

TEST(OutgoingQueue, CountsWhatWaitsToGoOut) {
  auto queue = std::make_shared<detail::OutgoingQueue>();
  OutgoingSender sender(queue);
  EXPECT_EQ(sender.queued_bytes(), 0u);
  sender.send(signal_of(1'000'000));
  sender.send(Payload(ses::EndSession{}));
  const std::size_t both = sender.queued_bytes();
  EXPECT_GT(both, 1'000'000u);
  EXPECT_LT(both, 1'001'000u);
  {
    std::lock_guard lock(queue->mu);
    (void)queue->take_front();
  }
  EXPECT_LT(sender.queued_bytes(), 1'000u);
  {
    std::lock_guard lock(queue->mu);
    (void)queue->take_front();
  }
  EXPECT_EQ(sender.queued_bytes(), 0u);
  {
    std::lock_guard lock(queue->mu);
    queue->receiver_gone = true;
  }
  sender.send(signal_of(1'000));
  EXPECT_EQ(sender.queued_bytes(), 0u);  // dropped: the connection is gone
}

}  // namespace
}  // namespace vq::signal
