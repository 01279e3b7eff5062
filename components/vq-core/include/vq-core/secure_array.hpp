// A fixed-size byte buffer for secrets: overwritten with zeros whenever it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vq::core {

void zero_secret_bytes(void* data, std::size_t size) noexcept;

template <std::size_t N>
class SecureArray {
 public:
  SecureArray() = default;
  explicit SecureArray(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  SecureArray(const SecureArray&) = default;
  // All N bytes are replaced in place, so nothing of the old secret stays behind. Declaring the
  // copies leaves no implicit move: a moved-from array keeps its bytes until it is cleared.
  SecureArray& operator=(const SecureArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecureArray() { clear(); }

  void clear() noexcept { zero_secret_bytes(bytes_.data(), N); }
  std::array<std::uint8_t, N>& bytes() noexcept { return bytes_; }
  const std::array<std::uint8_t, N>& bytes() const noexcept { return bytes_; }

 private:
  // The braces zero the bytes, so a default-constructed array never exposes indeterminate memory.
  std::array<std::uint8_t, N> bytes_{};
};

using SecureSeed = SecureArray<32>;

}  // namespace vq::core
