/*
 * Stores a device identity as three lines of text: a tag, the device id and the protected seed in
 * hexadecimal. Writing checks the id, has the DataProtector encrypt the seed and replaces the file
 * atomically. Reading goes the other way and reports through DeviceFileProblem which stage failed;
 * the plain seed buffers it fills itself are wiped before it returns.
 */
#include "vq-core/device_file.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "vq-core/state_file.hpp"

namespace vq::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at "\n", dropping one "\r" before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final "\n" leaves the rest empty and ends the loop, so "a\nb\n" gives two lines, just as
  // "a\nb" does.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

bool is_device_id_form(std::string_view device_id) noexcept {
  if (device_id.empty() || device_id.size() > kMaxDeviceIdBytes) return false;
  // Leaves printable ASCII without the space. Bytes from 0x80 up fail whether char is signed
  // (negative) or unsigned (above 0x7E).
  return std::all_of(device_id.begin(), device_id.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::optional<std::uint8_t> HexReader::next_hex_byte() {
  // A failure does not move pos_, so a lone last digit or a bad pair is never skipped. "a3" gives
  // 10 * 16 + 3 = 163.
  if (pos_ + 2 > text_.size()) return std::nullopt;
  const int hi = hex_value(text_[pos_]);
  const int lo = hex_value(text_[pos_ + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  pos_ += 2;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

std::string device_file_text(std::string_view device_id, std::span<const std::uint8_t> protected_seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Two digits for a byte of the blob, and 3 for the line ends.
  text.reserve(kDeviceFileTag.size() + device_id.size() + protected_seed.size() * 2 + 3);
  text.append(kDeviceFileTag).push_back('\n');
  text.append(device_id).push_back('\n');
  for (const auto b : protected_seed) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  text.push_back('\n');
  return text;
}

Result<void, std::error_code> write_device_file(const std::filesystem::path& folder,
                                                const DeviceIdentity& identity,
                                                const DataProtector& protector) {
  // An id with a line break in it would shift the lines that read_device_file counts on.
  if (!is_device_id_form(identity.device_id)) return err(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories also returns false for a folder that already exists, so only `ec` tells of
  // a failure.
  if (ec) return err(ec);
  auto blob = protector.protect_data(identity.key.seed());
  if (!blob.ok()) return err(blob.error());
  return write_file_atomic(folder / kDeviceFileName, device_file_text(identity.device_id, *blob));
}

Result<DeviceIdentity, DeviceFileError> read_device_file(const std::filesystem::path& folder,
                                                         const DataProtector& protector) {
  auto read = read_state_file(folder / kDeviceFileName);
  if (!read.ok()) return err(DeviceFileError{DeviceFileProblem::unreadable, read.error()});
  const std::string& text = *read;

  const auto lines = split_lines(text);
  // Three lines, each ended by "\n": the split leaves an empty fourth piece only
  // when the last line had its end.
  const bool shape_ok = (lines.size() == 4 && lines[3].empty()) || lines.size() == 3;
  // shape_ok comes first because the indexing after it needs three lines. The check of the last
  // character is separate since split_lines gives the same lines with or without a final "\n"; it
  // catches a file cut off at its end.
  if (!shape_ok || lines[0] != kDeviceFileTag || !is_device_id_form(lines[1]) || lines[2].size() % 2 != 0 ||
      text.empty() || text.back() != '\n')
    return err(DeviceFileError{DeviceFileProblem::malformed, {}});

  std::vector<std::uint8_t> blob;
  HexReader hex(lines[2]);
  while (!hex.done()) {
    auto b = hex.next_hex_byte();
    if (!b) return err(DeviceFileError{DeviceFileProblem::malformed, {}});
    blob.push_back(*b);
  }
  auto seed_bytes = protector.unprotect_data(blob);
  if (!seed_bytes.ok()) return err(DeviceFileError{DeviceFileProblem::unprotect_failed, seed_bytes.error()});
  // Must come before the copy below, which writes as many bytes as were decrypted into a
  // fixed-size seed.
  if (seed_bytes->size() != 32) {
    OPENSSL_cleanse(seed_bytes->data(), seed_bytes->size());
    return err(DeviceFileError{DeviceFileProblem::bad_seed, {}});
  }
  Ed25519Seed seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  // Freeing a vector does not erase its memory; OPENSSL_cleanse is a wipe the compiler does not
  // drop.
  OPENSSL_cleanse(seed_bytes->data(), seed_bytes->size());
  auto key = DeviceKey::from_seed(seed);
  // Done before `key` is looked at, so the seed is wiped on the failure path too.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) return err(DeviceFileError{DeviceFileProblem::bad_seed, {}});
  return DeviceIdentity{std::string(lines[1]), *key};
}

Result<void, std::error_code> remove_device_file(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::remove(folder / kDeviceFileName, ec)) {
    // remove returns false without an error when there was no file; the caller gets that as an
    // error of its own.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return err(ec);
  }
  return {};
}

}  // namespace vq::core
