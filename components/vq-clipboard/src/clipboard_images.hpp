// Clipboard images: bitmaps (DIB, the BITMAPINFOHEADER family and its pixels, as BMP files
// carry them) to PNG and back, within the clipboard's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vq::clipboard {

using Bytes = std::vector<std::uint8_t>;

// A 24- or 32-bit uncompressed DIB (BI_RGB, or BI_BITFIELDS with 32 bits) as a PNG file:
// alpha is kept only for a 32-bit DIB with a version 5 header and a non-zero alpha mask;
// bottom-up and top-down DIBs give the same PNG. None for anything else, for more than
// kMaxImagePixels pixels, or for a PNG over kPngLimit bytes.
std::optional<Bytes> dib_to_png(std::span<const std::uint8_t> dib);

// The DIB inside a BMP file (after its 14-byte file header, which must begin "BM"); none when
// the data is too short or not a BMP file.
std::optional<std::span<const std::uint8_t>> dib_of_bmp_file(std::span<const std::uint8_t> file);

// A PNG file decoded as a DIB: a 40-byte BITMAPINFOHEADER (32 bits, BI_RGB, positive height)
// followed by the rows from the last to the first, each pixel B, G, R, A. None for more than
// kPngLimit bytes, a file that does not decode, or more than kMaxImagePixels pixels.
std::optional<Bytes> png_to_dib(std::span<const std::uint8_t> png);

// The size png_to_bmp_file would give, from the PNG's header alone (no pixel is decoded); none
// when the header does not read or names no pixel or more than kMaxImagePixels, or for more than
// kPngLimit bytes.
std::optional<std::uint64_t> png_bmp_file_size(std::span<const std::uint8_t> png);

// A PNG decoded straight into a BMP file (the file header, then the DIB of png_to_dib); none when
// the file would be larger than `budget` bytes (checked before anything is allocated), or as for
// png_to_dib.
std::optional<Bytes> png_to_bmp_file(std::span<const std::uint8_t> png, std::uint64_t budget);

// A BMP file around a DIB: the 14-byte file header, then the DIB.
Bytes bmp_file(std::span<const std::uint8_t> dib);

}  // namespace vq::clipboard
