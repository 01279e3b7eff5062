#include "vq-os/server_tag.hpp"

#include <openssl/evp.h>

#include <array>

namespace vq::os {

std::string reach_object_suffix(std::string_view api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of an in-memory buffer cannot fail short of the library being unusable.
  EVP_Digest(api_url.data(), api_url.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  tag.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0x0F]);
  }
  return tag;
}

}  // namespace vq::os
