/*
 * Queues signed wake requests and handles them one at a time on a single thread, which the first
 * accepted request starts. One mutex guards the queue, the busy and stop flags and the drop count,
 * and is released while a request is handled or answered. Stopping is final: it empties the queue,
 * cuts short a pause and suppresses an answer not yet begun.
 */
#include "vq-agent/wake_server.hpp"

#include "vq-core/thread_names.hpp"

namespace vq::agent {

WakeServer::WakeServer(WakeContext context, Answer answer, std::size_t max_pending)
    : context_(std::move(context)), answer_(std::move(answer)), max_pending_(max_pending) {
  context_.sleep = [this](std::chrono::milliseconds d) { (void)pause(d); };
  context_.stopping = [this] {
    std::lock_guard lock(mu_);
    return stop_;
  };
}

WakeServer::~WakeServer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void WakeServer::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

bool WakeServer::post(ses::SignedWake wake) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= max_pending_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(wake));
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  }
  cv_.notify_all();
  return true;
}

// Also returns once the server is stopped, even if a request is still being handled; the
// destructor's join is what waits for that one.
void WakeServer::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_); });
}

std::uint64_t WakeServer::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// True when the server stopped during the pause.
bool WakeServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stop_; });
}

void WakeServer::serve() {
  core::name_this_thread(core::thread_name::kWake);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    auto wake = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    auto status = handle_wake(context_, wake);
    lock.lock();
    // The stop flag is read again because stop may have been called while the lock was released.
    if (status && !stop_) {
      lock.unlock();
      answer_(std::move(*status));
      lock.lock();
    }
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace vq::agent
