// Multi-producer channels between threads. On an unbounded channel senders never block; on a
// bounded one (at most so many items and so much weight) a send waits for room while the
// receiver lives, so a producer that gets ahead is held back rather than queued without end. A
// send to a channel whose receiver is gone fails and drops the item. The receiver learns that
// every sender is gone once the queue is empty. A receiver that also waits on descriptors (the media loop
// waits in the screen capture) may hand the channel a wake signal that every send then signals.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vq-core/wake_signal.hpp"

namespace vq::transport {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<const core::WakeSignal> wake;
  // Bounded channels only (max_items 0: unbounded). An item heavier than max_weight is let in
  // alone, when nothing else waits.
  std::size_t max_items = 0;
  std::size_t max_weight = 0;
  std::size_t weight = 0;
  std::function<std::size_t(const T&)> weigh;
  std::condition_variable room;

  bool full_for(std::size_t w) const {
    if (max_items == 0 || items.empty()) return false;
    return items.size() >= max_items || (max_weight > 0 && weight + w > max_weight);
  }
  // Lock held: the front item leaves.
  T take_front() {
    T item = std::move(items.front());
    items.pop_front();
    if (max_items != 0) {
      if (weigh) weight -= std::min(weight, weigh(item));
      room.notify_all();
    }
    return item;
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the item is dropped) or this sender is empty. On a bounded
  // channel, waits for room first.
  bool send(T item) const {
    if (!state_) return false;
    std::shared_ptr<const core::WakeSignal> wake;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->max_items != 0) {
        const std::size_t w = state_->weigh ? state_->weigh(item) : 0;
        state_->room.wait(lock, [&] { return !state_->receiver_alive || !state_->full_for(w); });
        state_->weight += w;
      }
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      wake = state_->wake;
    }
    state_->ready.notify_one();
    if (wake) wake->signal();
    return true;
  }
  // For the owner's own few items, never a producer's: queued at once even on a full bounded
  // channel. False when the receiver is gone.
  bool send_past_bound(T item) const {
    if (!state_) return false;
    std::shared_ptr<const core::WakeSignal> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->max_items != 0 && state_->weigh) state_->weight += state_->weigh(item);
      state_->items.push_back(std::move(item));
      wake = state_->wake;
    }
    state_->ready.notify_one();
    if (wake) wake->signal();
    return true;
  }
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->ready.notify_all();
      std::lock_guard lock(state_->mutex);
      if (state_->wake) state_->wake->signal();  // the receiver learns that the channel closed
    }
    state_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Item, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits until an item arrives (Item), the deadline passes (Timeout) or every sender is gone and
  // the queue is empty (Closed).
  template <class Deadline>
  RecvStatus recv_until(Deadline deadline, T& out) {
    std::unique_lock lock(state_->mutex);
    while (state_->items.empty()) {
      if (state_->senders == 0) return RecvStatus::Closed;
      if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout && state_->items.empty())
        return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    }
    out = state_->take_front();
    return RecvStatus::Item;
  }
  // Waits without a deadline; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    std::optional<T> item;
    if (state_->items.empty()) return item;
    item.emplace(state_->take_front());
    return item;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> item;
    if (state_->items.empty()) return item;
    item.emplace(state_->take_front());
    return item;
  }
  // True once every sender is gone and nothing is left to receive.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

  // Every later send signals `wake` (none: stops); signalled at once when items already wait
  // or every sender is gone.
  void set_wake(std::shared_ptr<const core::WakeSignal> wake) {
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
    if (state_->wake && (!state_->items.empty() || state_->senders == 0)) state_->wake->signal();
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->weight = 0;
    }
    state_->room.notify_all();  // a sender waiting for room gives up
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A bounded channel: at most `max_items` items (at least 1) and, when `weigh` is given, at most
// `max_weight` of their summed weights.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t max_items, std::size_t max_weight = 0,
                                                  std::function<std::size_t(const T&)> weigh = nullptr) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->max_items = max_items == 0 ? 1 : max_items;
  state->max_weight = weigh ? max_weight : 0;
  state->weigh = std::move(weigh);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vq::transport
