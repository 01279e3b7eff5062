// The two ways an attended session starts: a new guest session with a
// ten-digit code, or the redemption of a code a technician gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vq-core/result.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/branding.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

struct GuestSession {
  std::string code;  // ten ASCII digits
  std::string session_id;
  std::string participant_id;
  std::string token;
  std::uint64_t expires_in = 0;        // seconds; 0 when the server gave none
  std::uint64_t code_expires_in = 600;  // seconds
};

struct RedeemedSession {
  std::string session_id;
  std::string participant_id;
  std::string token;
  std::uint64_t expires_in = 0;
  std::string organization_name;
  std::string verification_level;  // as sent; the session driver interprets it
  std::string technician_display_name;
  std::optional<Branding> branding;
};

// POST "/guest/sessions" with an empty object. Blocks for up to 15 seconds.
Result<GuestSession, SignalError> create_guest_session(std::string_view api_base_url);

// POST "/join/redeem" with {"code": code}. Blocks for up to 15 seconds.
Result<RedeemedSession, SignalError> redeem_code(std::string_view api_base_url, std::string_view code);

// The text at the JSON pointer, or protocol "unexpected redeem response".
Result<std::string, SignalError> json_required_text(const Json& reply, std::string_view pointer);

}  // namespace vq::signal
