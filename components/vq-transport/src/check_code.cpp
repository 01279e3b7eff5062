/*
 * Hashes certificate fingerprints with SHA-256 behind a separate context constant for each use,
 * giving either a 32-byte commitment to one fingerprint or a six-digit code over two, whose order
 * matters.
 */
#include "vq-transport/check_code.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <string_view>

#include "vq-proto/constants.hpp"

namespace vq::transport {
namespace {

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::array<std::uint8_t, 32> check_commitment(std::span<const std::uint8_t> fingerprint) {
  return sha256({bytes_of(constants::kCheckCommitmentContext), fingerprint});
}

std::string check_code(std::span<const std::uint8_t> computer_fingerprint,
                       std::span<const std::uint8_t> technician_fingerprint) {
  auto digest = sha256({bytes_of(constants::kCheckCodeContext), computer_fingerprint, technician_fingerprint});
  std::uint64_t v = 0;
  // The first eight digest bytes are read big-endian, so the number does not depend on the
  // machine's byte order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  char text[8];
  // Leading zeros are kept: a remainder of 42 gives "000042", seven bytes with its terminator.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1'000'000));
  return text;
}

}  // namespace vq::transport
