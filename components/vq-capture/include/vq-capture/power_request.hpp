// Keeping the computer awake while a technician is connected: a system power request, held
// for the life of a screen capture. On Linux it is a sleep inhibitor of logind. Only sleep is
// held off; the screen may still blank and lock as the person set it up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vq::media {

inline constexpr std::string_view kPowerRequestReason = "Velmarquin: a technician is connected";

// A held request; dropping it ends the request.
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
};

class PowerRequests {
 public:
  virtual ~PowerRequests() = default;
  // Asks that the system stays awake for `reason`. None when the request cannot be made; the
  // caller goes on without it.
  virtual std::unique_ptr<PowerRequest> system_required(std::string_view reason) = 0;
};

// logind's Manager.Inhibit("sleep", "Velmarquin", reason, "block") on the system bus; the
// inhibitor lasts while the descriptor it returns is open. Where no system bus or no logind
// answers (containers, CI), the first failure is written once to standard error and every
// request of this object goes on without an inhibitor.
std::shared_ptr<PowerRequests> logind_power_requests();

}  // namespace vq::media
