// The secret store: small secrets (a device seed) are kept only in protected
// form. A protected blob is AES-256-GCM under a 32-byte key that lives in a
// file readable by its owner alone; the owner's fixed label is the associated
// data, so a blob made for one program does not open for another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::core {

using SecretBytes = std::vector<std::uint8_t>;

// Where the calling user's key lives: $XDG_DATA_HOME/velmarquin/secret.key, or
// ~/.local/share/velmarquin/secret.key.
std::filesystem::path user_secret_key_path();

class DataProtector {
 public:
  // The key file is created on the first protect_data when it does not exist.
  // protect_data also removes temporary key files ("<key file>.tmp-<pid>")
  // that processes killed while making a key left beside it.
  DataProtector(std::filesystem::path key_file, std::string_view label);

  // nonce (12 bytes) || ciphertext || tag (16 bytes).
  Result<SecretBytes, std::error_code> protect_data(std::span<const std::uint8_t> data) const;
  // Fails with std::errc::bad_message when the blob was changed, made with
  // another key or another label; with std::errc::permission_denied when the
  // key file is not a regular file owned by the caller and closed to others.
  Result<SecretBytes, std::error_code> unprotect_data(std::span<const std::uint8_t> blob) const;

  const std::filesystem::path& key_file() const noexcept { return key_file_; }

 private:
  std::filesystem::path key_file_;
  std::string label_;
};

}  // namespace vq::core
