// Why a computer's screen cannot be shared (its session engine did not start), as the person
// at it and the technicians are told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vq-proto/velmarquin/session/v1/session.hpp"

namespace vq::engine {

inline constexpr std::string_view kUnsupportedDesktop = "screen sharing on this desktop is not supported yet";

// Why the engine did not start, as the person and the technician are told it.
enum class ShareProblem : std::uint8_t {
  not_started = 0,          // the transport could not start
  unsupported_desktop = 1,  // a desktop the engine has no devices for
  capture_refused = 2,      // the desktop did not let its screen be captured
  no_display = 3,           // no display could be reached
};
struct ShareFailure {
  ShareProblem problem = ShareProblem::not_started;
  std::string desktop;  // as the person knows it ("weston", "GNOME"); empty on X11
  std::string detail;   // the system's own message, when it gave one
  // One line for a log: "weston: screen sharing on this desktop is not supported yet".
  std::string text() const;
  bool operator==(const ShareFailure&) const = default;
};
// What a technician who may see the screen is sent instead of an offer.
::velmarquin::session::v1::ShareUnavailable share_unavailable_message(const ShareFailure& failure);

}  // namespace vq::engine
