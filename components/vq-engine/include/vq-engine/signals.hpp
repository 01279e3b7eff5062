// Signals between the media loop and the host's signalling driver.
#pragma once

#include <cstdint>
#include <string>

#include "vq-engine/session_host.hpp"

namespace vq::engine {

// The payload kinds, in the order of the signal message's payload fields.
enum class SignalKind : std::uint8_t { sdp_offer, sdp_answer, ice_candidate, check_request, check_commitment };

// A signal the media loop hands its host for the signalling server.
struct OutgoingSignal {
  ParticipantId participant;
  SignalKind kind = SignalKind::sdp_offer;
  std::string payload;
  bool operator==(const OutgoingSignal&) const = default;
};

}  // namespace vq::engine
