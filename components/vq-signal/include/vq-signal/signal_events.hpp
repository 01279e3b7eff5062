// What the owner of a running signalling connection receives and sends, and
// the two unbounded queues between it and the connection's task. No I/O here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vq-proto/velmarquin/session/v1/session.hpp"
#include "vq-proto/velmarquin/signal/v1/envelope.hpp"

namespace vq::signal {

namespace sig = ::velmarquin::signal::v1;
namespace ses = ::velmarquin::session::v1;

using Payload = sig::Envelope::Payload;

// The last received sequence number: shared by a connection and its owner,
// only ever raised.
using SharedSeq = std::shared_ptr<std::atomic<std::uint64_t>>;
void raise_last_received(std::atomic<std::uint64_t>& last, std::uint64_t seq) noexcept;

namespace event {
struct SessionUpdate { ses::SessionSnapshot snapshot; };
struct GrantUpdate { ses::GrantUpdate update; };
struct IceServers { ses::IceServers servers; };
struct Signal { ses::Signal signal; };
struct SessionEnded { ::vq::proto::OpenEnum<ses::EndReason> reason; };
struct ChatMessage { ses::ChatMessage message; };
struct ChatHistory { std::vector<ses::ChatMessage> messages; };
struct ErrorReply { std::int32_t code = 0; std::string message; };
struct Closed { std::optional<std::uint16_t> code; };
struct GuestCheck { std::string participant_id; std::uint32_t number = 0; };
struct ControlAsked { std::string participant_id; };
}  // namespace event

using SignalEvent =
    std::variant<event::SessionUpdate, event::GrantUpdate, event::IceServers, event::Signal,
                 event::SessionEnded, event::ChatMessage, event::ChatHistory, event::ErrorReply,
                 event::Closed, event::GuestCheck, event::ControlAsked>;

// The event for a received payload, or nothing for the kinds that are not
// passed on (hello, authentication messages, a session update without
// snapshot, and everything the owner does not handle).
std::optional<SignalEvent> payload_to_signal_event(Payload&& payload);

// The current agent token, shared by the owner and the task.
class TokenHolder {
 public:
  explicit TokenHolder(std::string token = {}) : token_(std::move(token)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
};

// A payload to send, or (nothing) the request to close.
using SignalOutgoing = std::optional<Payload>;

namespace detail {

// Roughly what one queued payload holds: its encoded size.
std::size_t outgoing_bytes(const SignalOutgoing& item);

struct OutgoingQueue {
  std::mutex mu;
  std::deque<SignalOutgoing> items;
  std::size_t bytes = 0;  // the items' outgoing_bytes
  bool senders_gone = false;
  bool receiver_gone = false;
  std::function<void()> wake;  // set by the task; called without the lock
  void push(SignalOutgoing item);
  // Lock held: the front item leaves.
  SignalOutgoing take_front();
  void senders_dropped();
};

struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SignalEvent> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> notify;
};

// Puts the event at the end and wakes the owner; gives it back when the
// owner's end is gone.
std::optional<SignalEvent> push_signal_event(EventQueue& queue, SignalEvent event);
void close_event_queue(EventQueue& queue);

}  // namespace detail

// The sending end of the outgoing queue. Copies share one queue; when the last
// copy goes, that counts as the close request. Never blocks; after the end of
// the connection every element is dropped without notice.
class OutgoingSender {
 public:
  explicit OutgoingSender(std::shared_ptr<detail::OutgoingQueue> queue);
  void send(Payload payload) const;
  void close() const;
  // What is queued and not yet taken by the connection's task.
  std::size_t queued_bytes() const;

 private:
  struct Guard {
    std::shared_ptr<detail::OutgoingQueue> queue;
    ~Guard();
  };
  std::shared_ptr<Guard> guard_;
};

// The receiving end of the event queue. After Closed it holds nothing more;
// ended() turns true once the task has let go of its end.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  std::optional<SignalEvent> try_next();
  // Waits up to the limit; nothing when it passed or the queue has ended.
  std::optional<SignalEvent> next_for(std::chrono::milliseconds limit);
  bool ended() const;
  // Called (from the connection's thread) after each event is queued.
  void set_notify(std::function<void()> notify);

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

}  // namespace vq::signal
