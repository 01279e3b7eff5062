// Feeds untrusted bytes to the clipboard's picture conversions: a PNG from a technician decoded
// for a local program (within a small budget, so that a run stays fast), and a bitmap from a
// local program, alone or in a BMP file, encoded as PNG.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "clipboard_images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  constexpr std::uint64_t kBudget = 4 << 20;
  const auto expected = vq::clipboard::png_bmp_file_size(bytes);
  if (auto file = vq::clipboard::png_to_bmp_file(bytes, kBudget)) {
    if (!expected || file->size() != *expected || file->size() > kBudget) std::abort();
    if (auto dib = vq::clipboard::dib_of_bmp_file(*file)) (void)vq::clipboard::dib_to_png(*dib);
  }
  if (size <= (1u << 20)) (void)vq::clipboard::dib_to_png(bytes);
  if (auto dib = vq::clipboard::dib_of_bmp_file(bytes)) (void)vq::clipboard::dib_to_png(*dib);
  return 0;
}
