/*
 * Derives Ed25519 key pairs from a seed, signs with them and verifies signatures, all through
 * OpenSSL's EVP calls. A key keeps its seed and public key rather than an OpenSSL object, so
 * signing rebuilds the private key from the seed on each call. Generation draws a random seed and
 * passes it through the same derivation as a given one.
 */
#include "vq-core/device_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace vq::core {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

}  // namespace

std::optional<DeviceKey> DeviceKey::from_seed(const Ed25519Seed& seed) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return std::nullopt;
  DeviceKey key;
  key.seed_.bytes() = seed;
  std::size_t len = key.public_key_.size();
  // OpenSSL reads the buffer size from len and writes the key length back, so both are checked.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &len) != 1 || len != 32)
    return std::nullopt;
  return key;
}

std::optional<DeviceKey> DeviceKey::generate() {
  Ed25519Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return std::nullopt;
  auto key = from_seed(seed);
  // The key holds its own copy by now. The local seed is wiped whether or not from_seed()
  // succeeded, with a call that the optimizer does not drop as it may a plain memset.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

void zero_secret_bytes(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

Ed25519Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig{};
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.bytes().data(), seed_.bytes().size()));
  // Ed25519 does its own hashing, so no digest is named below and the whole message goes in one
  // call.
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  // Signing with a valid raw key cannot fail short of memory exhaustion; an
  // all-zero signature is then refused by every verifier.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    sig.fill(0);
  }
  return sig;
}

bool verify_ed25519(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace vq::core
