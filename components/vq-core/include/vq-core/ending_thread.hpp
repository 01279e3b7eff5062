// A thread whose end can be waited for with a limit. One that has not ended by then can be let
// go (detached) rather than waited for without end: its body must then hold everything it uses
// itself (by shared ownership), never borrow from its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vq::core {

class EndingThread {
 public:
  EndingThread() = default;
  template <class F>
  explicit EndingThread(F&& body) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, body = std::forward<F>(body)]() mutable {
      body();
      // Whatever the body captured goes before the end is told.
      { [[maybe_unused]] auto done = std::move(body); }
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->changed.notify_all();
    });
  }
  EndingThread(EndingThread&&) noexcept = default;
  EndingThread& operator=(EndingThread&& other) noexcept {
    if (this != &other) {
      let_go_unless_ended();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Joined when it has ended, else let go.
  ~EndingThread() { let_go_unless_ended(); }

  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  // True when the thread ended within `limit` (it is then joined).
  bool join_for(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->changed.wait_for(lock, limit, [&] { return state_->ended; })) return false;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    return true;
  }
  // Waits without a limit.
  void join() { (void)join_for(std::chrono::hours(24 * 365)); }
  // Stops waiting for it: a thread still running goes on on its own.
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  void let_go_unless_ended() {
    if (!thread_.joinable()) return;
    if (!join_for(std::chrono::milliseconds(0))) let_go();
  }

  std::thread thread_;
  std::shared_ptr<State> state_;
};

}  // namespace vq::core
