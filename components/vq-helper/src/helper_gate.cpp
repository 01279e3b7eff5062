/*
 * Keeps the latest gate state and its arrival time under a mutex and hands out copies. A snapshot
 * that is too old, or taken before the first store, loses its permission lists, so rights lapse
 * when updates stop.
 */
#include "vq-helper/helper_gate.hpp"

#include <algorithm>

namespace vq::helper {

void HelperGate::store(GateState state, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
  received_ = now;
}

GateState HelperGate::snapshot(Clock::time_point now) const {
  GateState copy;
  std::optional<Clock::time_point> received;
  {
    std::lock_guard lock(mutex_);
    copy = state_;
    received = received_;
  }
  // A state exactly kGateMaxAge old still counts. Fields not cleared here, such as killed and
  // file_saving, pass through at any age.
  if (!received || now - *received > kGateMaxAge) {
    copy.viewers.clear();
    copy.controllers.clear();
    copy.file_senders.clear();
    copy.privacy_holders.clear();
    copy.recording_holders.clear();
    copy.sound_holders.clear();
    copy.window_viewers.clear();
    copy.clipboard_shared = false;
  }
  return copy;
}

bool HelperGate::killed() const {
  std::lock_guard lock(mutex_);
  return state_.killed;
}

GateState HelperGate::stored() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace vq::helper
