// The device file: an enrolled computer's id and the seed of its key pair,
// the seed kept only in protected form.
//
//   vq-device 1\n
//   <device id>\n
//   <protected seed as lower-case hex>\n
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vq-core/device_key.hpp"
#include "vq-core/result.hpp"
#include "vq-core/secret_store.hpp"

namespace vq::core {

inline constexpr std::string_view kDeviceFileName = "device";
inline constexpr std::string_view kDeviceFileTag = "vq-device 1";

struct DeviceIdentity {
  std::string device_id;
  DeviceKey key;
};

// A device id is stored on a line of its own and signed into proofs: 1 to 128 visible ASCII
// characters (no space, no control, nothing that could end or split the line).
inline constexpr std::size_t kMaxDeviceIdBytes = 128;
bool is_device_id_form(std::string_view device_id) noexcept;

// Why a device file gives no usable identity.
enum class DeviceFileProblem {
  unreadable,     // missing, not readable or not a state file (see os_error)
  malformed,      // not the three lines of version 1, an id not of its form, or a third
                  // line that is not hex
  unprotect_failed,  // the secret store refused the blob (see os_error)
  bad_seed,       // the unprotected seed is not 32 bytes
};

struct DeviceFileError {
  DeviceFileProblem problem;
  std::error_code os_error;
};

// Reads the byte of the pair of hex digits (either case) at the reader's
// position and moves past it; nothing when the pair is incomplete or not hex.
class HexReader {
 public:
  explicit HexReader(std::string_view text) : text_(text) {}
  std::optional<std::uint8_t> next_hex_byte();
  bool done() const noexcept { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Creates the folder and its parents, protects the seed, and writes "device"
// atomically; an id not of its form is refused (invalid_argument) and nothing is written.
Result<void, std::error_code> write_device_file(const std::filesystem::path& folder,
                                                const DeviceIdentity& identity,
                                                const DataProtector& protector);

Result<DeviceIdentity, DeviceFileError> read_device_file(const std::filesystem::path& folder,
                                                         const DataProtector& protector);

// Deletes "device"; a missing file is reported (no_such_file_or_directory).
Result<void, std::error_code> remove_device_file(const std::filesystem::path& folder);

// The text of a device file for the id and the already protected seed.
std::string device_file_text(std::string_view device_id, std::span<const std::uint8_t> protected_seed);

}  // namespace vq::core
