// What an owner that decides pending technicians itself (rather than asking the person in the
// support window) gives the message loop: the allowance, which it may narrow at any time, and
// the pre-approval of the one technician it admitted. The desktop app has neither.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vq-customer/waits.hpp"
#include "vq-engine/customer_host.hpp"

namespace vq::customer {

using engine::ParticipantId;

struct PreApproval {
  ParticipantId participant;
  bool approve = false;
  bool with_control = false;
  bool operator==(const PreApproval&) const = default;
};

struct Allowance {
  bool view = true;  // both true when the owner keeps no allowance
  bool control = true;
  bool operator==(const Allowance&) const = default;
};

// An allowance shared between its owner, who changes it from any thread, and the loops that
// watch it. Every change counts a new generation and rings the watchers' wakeups.
class SharedAllowance {
 public:
  explicit SharedAllowance(Allowance initial = {}) : value_(initial) {}

  Allowance get() const;
  std::uint64_t generation() const;
  // The value and its generation, read together.
  std::pair<Allowance, std::uint64_t> read() const;
  void set(Allowance value);
  // Rings this wakeup at every later change (once, however often it is added).
  void watch(const std::shared_ptr<Wakeup>& wakeup);

 private:
  mutable std::mutex mutex_;
  Allowance value_;
  std::uint64_t generation_ = 0;
  std::vector<std::weak_ptr<Wakeup>> watchers_;
};

// One reader's place in a shared allowance: the generation it has answered. The owner keeps it
// across the connections of a session, so that a change made while no loop ran is answered by
// the next one.
struct AllowanceWatch {
  explicit AllowanceWatch(std::shared_ptr<SharedAllowance> cell)
      : allowance(std::move(cell)), seen(allowance->generation()) {}
  std::shared_ptr<SharedAllowance> allowance;
  std::uint64_t seen = 0;
};

}  // namespace vq::customer
