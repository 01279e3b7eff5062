// The one error of the signalling client and of every organization API request.
// Callers decide by the code, never by the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq::signal {

// Numbered in this order; the number selects the service string.
enum class SignalErrorCode : std::uint8_t {
  invalid_code = 0,
  rate_limited = 1,
  insecure_url = 2,
  unauthenticated = 3,
  forbidden = 4,
  unsupported_version = 5,
  protocol = 6,   // carries a fixed text
  transport = 7,  // carries a free text
  unavailable = 8,
  removed = 9,
};

// The lower-case word that stands for a code wherever it is written out.
std::string_view service_string(SignalErrorCode code) noexcept;

// The fixed texts of protocol errors.
namespace protocol_text {
inline constexpr std::string_view malformed_envelope = "malformed envelope";
inline constexpr std::string_view expected_hello_ack = "expected HelloAck";
inline constexpr std::string_view refused_by_server = "refused by the server";
inline constexpr std::string_view closed_for_invalid_messages = "closed for invalid messages";
inline constexpr std::string_view unexpected_guest_code = "unexpected guest code";
inline constexpr std::string_view unexpected_guest_session_response = "unexpected guest session response";
inline constexpr std::string_view unexpected_redeem_response = "unexpected redeem response";
inline constexpr std::string_view no_device_challenge = "no device challenge";
inline constexpr std::string_view expected_device_online = "expected DeviceOnline";
}  // namespace protocol_text

class SignalError {
 public:
  static SignalError invalid_code() { return SignalError(SignalErrorCode::invalid_code); }
  static SignalError rate_limited() { return SignalError(SignalErrorCode::rate_limited); }
  static SignalError insecure_url() { return SignalError(SignalErrorCode::insecure_url); }
  static SignalError unauthenticated() { return SignalError(SignalErrorCode::unauthenticated); }
  static SignalError forbidden() { return SignalError(SignalErrorCode::forbidden); }
  static SignalError unsupported_version() { return SignalError(SignalErrorCode::unsupported_version); }
  static SignalError unavailable() { return SignalError(SignalErrorCode::unavailable); }
  static SignalError removed() { return SignalError(SignalErrorCode::removed); }
  static SignalError protocol(std::string_view fixed_text) {
    return SignalError(SignalErrorCode::protocol, std::string(fixed_text));
  }
  static SignalError transport(std::string text) {
    return SignalError(SignalErrorCode::transport, std::move(text));
  }
  // "HTTP " and the decimal status, for a status nobody expected.
  static SignalError http_status(long status) {
    return transport("HTTP " + std::to_string(status));
  }

  SignalErrorCode code() const noexcept { return code_; }
  // The text of a protocol or transport error; empty for the other codes.
  const std::string& text() const noexcept { return text_; }
  std::string_view service_string() const noexcept { return ::vq::signal::service_string(code_); }
  // The service string, and the text after ": " when there is one.
  std::string describe() const;

  bool operator==(const SignalError&) const = default;

 private:
  explicit SignalError(SignalErrorCode code, std::string text = {})
      : code_(code), text_(std::move(text)) {}

  SignalErrorCode code_;
  std::string text_;
};

}  // namespace vq::signal
