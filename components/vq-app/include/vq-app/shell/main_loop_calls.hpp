// Work a command thread hands to the main thread and waits for. Work posted after the main loop
// has stopped never runs, so such a wait ends when the loop's end is told, too: the threads that
// run commands are joined once the loop has stopped, and none of them may wait for ever.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vq-app/shell/app_windows.hpp"

namespace vq::app::shell {

class MainLoopCalls {
 public:
  // The answer of `work`, run on the main thread through `handle`; none once the loop has ended.
  template <class T>
  std::optional<T> call(AppHandle& handle, std::function<T()> work) {
    auto answer = std::make_shared<std::optional<T>>();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return std::nullopt;
    }
    handle.post([state = state_, answer, work = std::move(work)] {
      T value = work();
      {
        std::lock_guard lock(state->mutex);
        *answer = std::move(value);
      }
      state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return answer->has_value() || state_->ended; });
    return *answer;
  }

  // Called once the main loop has returned: waiting calls end, later ones do not wait.
  void loop_ended() {
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vq::app::shell
