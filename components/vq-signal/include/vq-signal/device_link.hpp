// What an enrollment token offers before anything is installed, and the device-code link
// through which a signed-in member adds a computer that carries no token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vq-core/ceiling.hpp"
#include "vq-core/result.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

inline constexpr std::string_view kUnexpectedPreviewResponse = "unexpected preview response";
inline constexpr std::string_view kUnexpectedLinkResponse = "unexpected link response";
inline constexpr std::string_view kUnexpectedPollResponse = "unexpected poll response";

struct EnrollPreview {
  std::string organization_name;
  std::string verification_level;  // as sent
  std::optional<std::string> personal_email;
  vq::core::Ceiling offer;  // control, secure desktop and file transfer only with view
  bool is_invite = false;
  bool operator==(const EnrollPreview&) const = default;
};

// Reads a preview from a reply body; nothing when a required member is missing or of the
// wrong type, or the consent mode is not one of the three names.
std::optional<EnrollPreview> read_enroll_preview(const Json& reply);

// POST "/devices/enroll/preview" with {token}. Nothing when the server does not know the token.
Result<std::optional<EnrollPreview>, SignalError> preview_enrollment(std::string_view api_base_url,
                                                                     std::string_view token);

struct LinkStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;  // seconds
  std::uint64_t interval = 0;    // seconds
};

// POST "/devices/link" with {name, os}.
Result<LinkStart, SignalError> start_device_link(std::string_view api_base_url, std::string_view name,
                                                 std::string_view os);

struct LinkPending {};
struct LinkDeclined {};
struct LinkExpired {};
struct LinkApproved {
  std::string token;
  EnrollPreview preview;
  std::string approved_by;
};
using LinkPoll = std::variant<LinkPending, LinkDeclined, LinkExpired, LinkApproved>;

// One POST "/devices/link/poll" with {deviceCode}: pending, a final answer, or an error
// (which the caller treats as pending).
Result<LinkPoll, SignalError> poll_device_link_once(std::string_view api_base_url, std::string_view device_code);

}  // namespace vq::signal
