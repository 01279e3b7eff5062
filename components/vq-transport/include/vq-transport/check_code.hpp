// The check commitment and the six-digit check code that the person and the technician compare,
// both derived with SHA-256 from the raw DTLS certificate fingerprints.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vq::transport {

// SHA-256(commitment context || fingerprint).
std::array<std::uint8_t, 32> check_commitment(std::span<const std::uint8_t> fingerprint);

// Six decimal digits from SHA-256(code context || computer's fingerprint || technician's fingerprint).
std::string check_code(std::span<const std::uint8_t> computer_fingerprint,
                       std::span<const std::uint8_t> technician_fingerprint);

}  // namespace vq::transport
