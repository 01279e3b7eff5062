/*
 * Moves signalling traffic between threads through two locked queues. Received payloads are
 * converted to events and pushed to the event queue, from which EventReceiver polls or waits;
 * OutgoingSender pushes payloads the other way and counts their bytes. Each queue carries flags
 * telling one side that the other has gone. Callbacks are copied under the lock and called after
 * it is released, so a callback may use the queue again without deadlock.
 */
#include "vq-signal/signal_events.hpp"

#include <algorithm>

#include "vq-proto/wire.hpp"

namespace vq::signal {

void raise_last_received(std::atomic<std::uint64_t>& last, std::uint64_t seq) noexcept {
  std::uint64_t current = last.load();
  // A failed exchange reloads current, so the value can only rise: with last at 5 and seq 7, if
  // another thread stores 9 first, the loop ends and 9 stays.
  while (seq > current && !last.compare_exchange_weak(current, seq)) {
  }
}

std::optional<SignalEvent> payload_to_signal_event(Payload&& payload) {
  using Case = sig::Envelope::PayloadCase;
  // The payload is wrapped in an envelope to get at its case tag and typed accessors.
  sig::Envelope holder;
  holder.payload = std::move(payload);
  switch (holder.payload_case()) {
    case Case::session_update: {
      auto& update = *holder.session_update();
      // An update without a session gives no event, the same result as a payload case not listed
      // here.
      if (!update.session) return std::nullopt;
      return event::SessionUpdate{std::move(*update.session)};
    }
    case Case::grant_update: return event::GrantUpdate{std::move(*holder.grant_update())};
    case Case::ice_servers: return event::IceServers{std::move(*holder.ice_servers())};
    case Case::signal: return event::Signal{std::move(*holder.signal())};
    case Case::session_ended: return event::SessionEnded{holder.session_ended()->reason};
    case Case::chat_message: return event::ChatMessage{std::move(*holder.chat_message())};
    case Case::chat_history: return event::ChatHistory{std::move(holder.chat_history()->messages)};
    case Case::error_reply: {
      auto& reply = *holder.error_reply();
      return event::ErrorReply{reply.code.value, std::move(reply.message)};
    }
    case Case::guest_check: {
      auto& check = *holder.guest_check();
      return event::GuestCheck{std::move(check.participant_id), check.number};
    }
    case Case::control_asked: return event::ControlAsked{std::move(holder.control_asked()->participant_id)};
    default: return std::nullopt;
  }
}

namespace detail {

std::size_t outgoing_bytes(const SignalOutgoing& item) {
  constexpr std::size_t kOverhead = 64;
  if (!item) return kOverhead;
  return kOverhead + std::visit(
                         [](const auto& m) -> std::size_t {
                           using M = std::decay_t<decltype(m)>;
                           // A message type without an encoded_len trait counts as 0, leaving just
                           // the 64 bytes of overhead.
                           if constexpr (requires { ::vq::proto::MessageTraits<M>::encoded_len(m); })
                             return ::vq::proto::MessageTraits<M>::encoded_len(m);
                           else
                             return 0;
                         },
                         *item);
}

// Takes no lock and does not check for an empty queue: the caller must hold mu and know that an
// item is there.
SignalOutgoing OutgoingQueue::take_front() {
  SignalOutgoing item = std::move(items.front());
  items.pop_front();
  // The size is worked out again from the moved item, so it must match what push added; the min
  // keeps the unsigned counter from wrapping below zero.
  bytes -= std::min(bytes, outgoing_bytes(item));
  return item;
}

void OutgoingQueue::push(SignalOutgoing item) {
  std::function<void()> w;
  {
    std::lock_guard lock(mu);
    // With the receiver gone the item is dropped silently, and bytes stays as it was.
    if (receiver_gone) return;
    bytes += outgoing_bytes(item);
    items.push_back(std::move(item));
    w = wake;
  }
  if (w) w();
}

void OutgoingQueue::senders_dropped() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu);
    senders_gone = true;
    w = wake;
  }
  if (w) w();
}

std::optional<SignalEvent> push_signal_event(EventQueue& queue, SignalEvent ev) {
  std::function<void()> notify;
  {
    std::lock_guard lock(queue.mu);
    // Hands the event back to the caller when nobody will read it; an empty result means it was
    // queued.
    if (queue.receiver_gone) return ev;
    queue.items.push_back(std::move(ev));
    notify = queue.notify;
  }
  queue.cv.notify_all();
  if (notify) notify();
  return std::nullopt;
}

void close_event_queue(EventQueue& queue) {
  std::function<void()> notify;
  {
    std::lock_guard lock(queue.mu);
    queue.sender_gone = true;
    notify = queue.notify;
  }
  queue.cv.notify_all();
  if (notify) notify();
}

}  // namespace detail

OutgoingSender::OutgoingSender(std::shared_ptr<detail::OutgoingQueue> queue) : guard_(std::make_shared<Guard>()) {
  guard_->queue = std::move(queue);
}

// Runs when the last owner of the shared guard goes, so the queue hears once that its senders are
// gone.
OutgoingSender::Guard::~Guard() {
  if (queue) queue->senders_dropped();
}

void OutgoingSender::send(Payload payload) const { guard_->queue->push(std::move(payload)); }
// An empty item stands for the close request. It queues behind payloads already sent and counts 64
// bytes.
void OutgoingSender::close() const { guard_->queue->push(std::nullopt); }
std::size_t OutgoingSender::queued_bytes() const {
  std::lock_guard lock(guard_->queue->mu);
  return guard_->queue->bytes;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mu);
  queue_->receiver_gone = true;
  queue_->items.clear();
  queue_->notify = nullptr;
}

std::optional<SignalEvent> EventReceiver::try_next() {
  std::lock_guard lock(queue_->mu);
  if (queue_->items.empty()) return std::nullopt;
  auto ev = std::move(queue_->items.front());
  queue_->items.pop_front();
  return ev;
}

std::optional<SignalEvent> EventReceiver::next_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mu);
  queue_->cv.wait_for(lock, limit, [&] { return !queue_->items.empty() || queue_->sender_gone; });
  // Empty here means either a timeout or a closed queue; ended() tells them apart. Events still
  // queued at closing are delivered first.
  if (queue_->items.empty()) return std::nullopt;
  auto ev = std::move(queue_->items.front());
  queue_->items.pop_front();
  return ev;
}

bool EventReceiver::ended() const {
  std::lock_guard lock(queue_->mu);
  return queue_->items.empty() && queue_->sender_gone;
}

void EventReceiver::set_notify(std::function<void()> notify) {
  std::lock_guard lock(queue_->mu);
  queue_->notify = std::move(notify);
}

}  // namespace vq::signal
