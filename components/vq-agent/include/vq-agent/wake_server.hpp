// Wake requests served on their own thread, so that the online loop never waits behind them:
// each accepted request sleeps between its packets, and a burst of them would otherwise hold
// back policy updates and session requests for minutes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "vq-agent/wake.hpp"

namespace vq::agent {

// How many wake requests may wait for their turn; a request beyond them is dropped without an
// answer. Served one after another, each takes about 200 ms.
inline constexpr std::size_t kMaxPendingWakes = 16;

class WakeServer {
 public:
  using Answer = std::function<void(ses::WakeStatus)>;

  // The context's sleep is replaced by one that ends at once when the server stops.
  WakeServer(WakeContext context, Answer answer, std::size_t max_pending = kMaxPendingWakes);
  // Stops and waits for the thread.
  ~WakeServer();
  WakeServer(const WakeServer&) = delete;
  WakeServer& operator=(const WakeServer&) = delete;

  // Stops without waiting: the request being served ends at its next pause unanswered, the
  // waiting ones are dropped, and later ones are refused.
  void stop();
  // Queues the request; false when too many already wait (the request is dropped).
  bool post(ses::SignedWake wake);
  // Waits until every queued request has been served.
  void wait_idle();
  std::uint64_t dropped() const;

 private:
  void serve();
  bool pause(std::chrono::milliseconds d);

  WakeContext context_;
  Answer answer_;
  std::size_t max_pending_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ses::SignedWake> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;  // started with the first request
};

}  // namespace vq::agent
