// The person's own use of keyboard and mouse, for the presence rule of the feature state: the
// time of their last input and a counter of their inputs. On X the XInput 2 raw events of the
// person's display tell it: every event from a device that is not one of the server's XTEST
// devices is the person's, so the technicians' injected input never counts. Without XInput 2
// the screen saver's idle time stands in, which counts every input (`own_input_only` false).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vq-helper/helper_ui.hpp"

namespace vq::helper {

class LocalInputSource {
 public:
  virtual ~LocalInputSource() = default;
  virtual HelperUiSink::Idle idle_info() = 0;
};

// The record of the person's input, in ms of a monotonic clock.
class LocalInputRecord {
 public:
  // The time the system last saw input of any kind, at the start.
  void start(std::uint64_t now_ms, std::uint64_t idle_ms) { last_ = idle_ms <= now_ms ? now_ms - idle_ms : 0; }
  // One raw event; only the person's count.
  void event(std::uint64_t now_ms, bool injected) {
    if (injected) return;
    last_ = now_ms;
    ++count_;
  }
  HelperUiSink::Idle idle(std::uint64_t now_ms) const {
    return {now_ms >= last_ ? now_ms - last_ : 0, count_, true};
  }

 private:
  std::uint64_t last_ = 0;
  std::uint64_t count_ = 0;
};

// Input told by a system idle time that every input resets (the X screen saver's, a
// compositor's idle monitor): each drop of the idle time since the last reading is input, the
// person's or injected, so the answer never claims `own_input_only`.
class IdleDrops {
 public:
  // The idle time read now; none when it cannot be read (the answer is then not `known`).
  HelperUiSink::Idle update(std::optional<std::uint64_t> idle_ms) {
    if (!idle_ms) {
      have_last_ = false;
      return {0, count_, false, false};
    }
    if (have_last_ && *idle_ms < last_) ++count_;
    last_ = *idle_ms;
    have_last_ = true;
    return {*idle_ms, count_, false};
  }

 private:
  bool have_last_ = false;
  std::uint64_t last_ = 0;
  std::uint64_t count_ = 0;
};

// The X display `display_name` (empty: $DISPLAY), read on the caller's thread at each call
// (events wait in the connection in between); connects again after the server went away.
std::shared_ptr<LocalInputSource> x11_local_input(std::string display_name);

}  // namespace vq::helper
