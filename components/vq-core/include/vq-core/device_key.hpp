// The Ed25519 key pair (RFC 8032) of an enrolled device, made from a 32-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vq-core/secure_array.hpp"

namespace vq::core {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class DeviceKey {
 public:
  // Derives the public key from the seed; nothing when the crypto library fails.
  static std::optional<DeviceKey> from_seed(const Ed25519Seed& seed);
  // A new key pair from 32 bytes of the system random source.
  static std::optional<DeviceKey> generate();

  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  ~DeviceKey() = default;  // the seed is zeroed by its buffer

  const Ed25519Seed& seed() const noexcept { return seed_.bytes(); }
  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }

  // Pure Ed25519 over the message: no pre-hash, no context; R then S.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  DeviceKey() = default;
  SecureArray<32> seed_;
  Ed25519PublicKey public_key_{};
};

// Checks an Ed25519 signature against a public key.
bool verify_ed25519(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace vq::core
