// The last permissions the service sent, as every permission question of the helper reads them.
// Lists older than five seconds count as empty, so access lasts only while the service keeps
// sending; `killed` and the descriptive fields are read whatever their age.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "vq-proto/velmarquin/agent/v1/agent.hpp"

namespace vq::helper {

using GateState = ::velmarquin::agent::v1::GateState;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kGateMaxAge{5};

class HelperGate {
 public:
  void store(GateState state, Clock::time_point now);
  // A copy; stale or missing: permission lists emptied and clipboard_shared false.
  GateState snapshot(Clock::time_point now) const;
  bool killed() const;
  // The stored state as it arrived, whatever its age.
  GateState stored() const;

 private:
  mutable std::mutex mutex_;
  GateState state_;
  std::optional<Clock::time_point> received_;
};

bool contains(const std::vector<std::string>& list, const std::string& id);

}  // namespace vq::helper
