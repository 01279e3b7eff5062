// What a device signs to prove itself on the signalling connection and to
// remove its own enrollment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/device_key.hpp"
#include "vq-core/result.hpp"
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

using core::DeviceKey;

// device_auth_context, one 0 byte, the challenge as received, the device id.
std::vector<std::uint8_t> device_auth_message(std::span<const std::uint8_t> challenge,
                                              std::string_view device_id);

// Pure Ed25519 (RFC 8032) with the device's key: 64 bytes, R then S.
core::Ed25519Signature sign_ed25519(const DeviceKey& key, std::span<const std::uint8_t> message);

// The deregistration context, one 0 byte, then "<device id>:<issued at>".
std::vector<std::uint8_t> deregister_message(std::string_view device_id, std::uint64_t issued_at_ms);

// Base64url without padding.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

// POSTs the signed request to "/devices/deregister" (no bearer token).
// 204 and 404 are success; 403 forbidden; 429 rate_limited; other statuses
// transport "HTTP <status>".
Result<void, SignalError> deregister_device(std::string_view api_base_url, std::string_view device_id,
                                            const DeviceKey& key);

}  // namespace vq::signal
