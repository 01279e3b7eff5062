// Fixed texts shared with the organization server and the technician console.
// Each is chosen once; the server and the console must use the same bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq::constants {

// Signalling greeting.
inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 36;
inline constexpr std::string_view kAppClientVersion = "ready-help-0.1.5";
inline constexpr std::string_view kServiceClientVersion = "unattended-0.1.5";

// Authenticity contexts of Ed25519 signatures. A signed message is the context,
// one zero byte, then the payload.
inline constexpr std::string_view kDeviceAuthContext = "velmarquin-device-auth-v1";
inline constexpr std::string_view kDevicePolicyContext = "velmarquin-device-policy-v1";
inline constexpr std::string_view kDeviceWakeContext = "velmarquin-device-wake-v1";
inline constexpr std::string_view kDeviceCeilingContext = "velmarquin-device-ceiling-v1";
inline constexpr std::string_view kDeviceDeregisterContext = "velmarquin-device-deregister-v1";

// Contexts of the check commitment and the check code; the terminating zero
// byte is part of each and is hashed with it.
inline constexpr std::string_view kCheckCommitmentContext{"velmarquin-check-commitment-v1\0", 31};
inline constexpr std::string_view kCheckCodeContext{"velmarquin-check-code-v1\0", 25};

// Associated data of the secret store, one label per program.
inline constexpr std::string_view kAppSecretLabel = "velmarquin-ready-help-seed-v1";
inline constexpr std::string_view kServiceSecretLabel = "velmarquin-unattended-v1";

// Enrollment and device tokens begin with this prefix, then 43 characters of
// the URL-safe base64 alphabet.
inline constexpr std::string_view kEnrollmentTokenPrefix = "vqe_";
inline constexpr std::size_t kEnrollmentTokenLength = 47;

static_assert(kDeviceAuthContext.size() == 25);
static_assert(kDevicePolicyContext.size() == 27);
static_assert(kDeviceWakeContext.size() == 25);
static_assert(kDeviceCeilingContext.size() == 28);
static_assert(kDeviceDeregisterContext.size() == 31);
static_assert(kCheckCommitmentContext.size() == 31 && kCheckCommitmentContext.back() == '\0');
static_assert(kCheckCodeContext.size() == 25 && kCheckCodeContext.back() == '\0');
static_assert(kAppSecretLabel.size() == 29);
static_assert(kServiceSecretLabel.size() == 24);
static_assert(kEnrollmentTokenPrefix.size() == 4);

}  // namespace vq::constants
