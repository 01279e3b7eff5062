// One attended session, from a redeemed code or a fresh guest session to its end: the session
// engine started with this computer's host, the signalling connection made, handed to the
// message loop, made again after a loss (1, 2, 4, then every 8 s, for up to two minutes), and
// everything torn down in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vq-customer/app_state.hpp"
#include "vq-customer/config.hpp"

namespace vq::customer {

struct SessionParams {
  std::string session_id;
  std::string participant_id;
  std::string token;
  bool guest = false;
};

enum class SessionAnswer { finish, back_to_waiting };

inline constexpr std::chrono::seconds kReconnectLimit{120};
// How long the end of a session waits for its connection to close after the last message.
inline constexpr std::chrono::seconds kCloseWait{3};

// The notice for a failed redemption (and a redeemed session's failed first connection), and
// for a failed guest-session request (and a guest session's failed first connection).
Notice redemption_notice(signal::SignalErrorCode code) noexcept;
Notice guest_notice(signal::SignalErrorCode code) noexcept;

// Close codes after which the server will not take the session back.
bool close_ends_session(std::optional<std::uint16_t> code);
// The wait before the next attempt: 1, 2, 4, then 8 s, by the attempts since the loss.
std::chrono::seconds reconnect_delay(std::uint32_t attempts);

// Runs on the driver's task; the driver's services come from the app state.
SessionAnswer run_ready_help_session(AppState& app, const std::vector<app::VerifyingKey>& keys,
                                     const SessionParams& params);

}  // namespace vq::customer
