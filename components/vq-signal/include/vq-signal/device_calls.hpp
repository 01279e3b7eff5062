// The enrolled computer's requests to the organization API outside the signalling
// connection: enrollment, ceiling change, removal, and the signed-in member's device token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/ceiling.hpp"
#include "vq-core/device_key.hpp"
#include "vq-core/result.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

inline constexpr std::string_view kUnexpectedEnrollResponse = "unexpected enroll response";
inline constexpr std::string_view kDeviceLimitReached = "the organization's device limit is reached";
inline constexpr std::string_view kKeyAlreadyEnrolled = "this device's key is already enrolled";

// {consentMode, allowView, allowControl, allowSecureDesktop[, allowFileTransfer: true]}.
Json ceiling_json(const core::Ceiling& ceiling);

// The text at a JSON pointer of a reply; nothing when missing or not a text.
std::optional<std::string> json_pointer_string(const Json& reply, std::string_view pointer);

// Milliseconds since 1970 from the system clock; 0 before 1970.
std::uint64_t unix_millis_now();

struct EnrolledDevice {
  std::string device_id;
  std::optional<std::string> organization_id;
};

// POST "/devices/enroll" with {token, publicKey, name, os[, ceiling]}.
Result<EnrolledDevice, SignalError> run_enroll_device(std::string_view api_base_url, std::string_view token,
                                                      std::string_view name, std::string_view os,
                                                      const core::Ed25519PublicKey& public_key,
                                                      const std::optional<core::Ceiling>& ceiling);
// The reading of an enrollment reply (status and body).
Result<EnrolledDevice, SignalError> read_enroll_reply(const ApiReply& reply);

// The device-ceiling context, one 0 byte, "<device id>:<issued at>:<ceiling text>:<token>".
std::vector<std::uint8_t> ceiling_update_message(std::string_view device_id, std::uint64_t issued_at_ms,
                                                 const core::Ceiling& ceiling, std::string_view token);

// POST "/devices/ceiling", signed with the device key.
Result<void, SignalError> run_ceiling_update(std::string_view api_base_url, std::string_view device_id,
                                             std::string_view token, const core::Ceiling& ceiling,
                                             const core::DeviceKey& key);
Result<void, SignalError> read_ceiling_update_reply(const ApiReply& reply);

// POST "/devices/deregister", signed with the device key; 204 and 404 are done.
Result<void, SignalError> run_deregister(std::string_view api_base_url, std::string_view device_id,
                                         const core::DeviceKey& key);

// POST "/devices/own/token" with {} and the member's access token; the reply as received.
Result<ApiReply, SignalError> run_device_token(std::string_view api_base_url, std::string_view access_token);

}  // namespace vq::signal
