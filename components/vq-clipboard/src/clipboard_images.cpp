#include "clipboard_images.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <limits>
#include <cstring>
#include <memory>

#include "vq-clipboard/clipboard_access.hpp"

namespace vq::clipboard {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;

std::uint32_t u32le(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
         std::uint32_t(d[at + 3]) << 24;
}
std::uint16_t u16le(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint16_t(d[at] | d[at + 1] << 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

// The PNG under way; the writer stops with an error once it would pass the limit.
struct PngOutput {
  Bytes bytes;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  if (out->bytes.size() + length > kPngLimit) png_error(png, "the PNG is too large");
  out->bytes.insert(out->bytes.end(), data, data + length);
}
void flush_nothing(png_structp) {}
void quiet_warning(png_structp, png_const_charp) {}

struct PixelLayout {
  std::uint32_t width = 0, height = 0;  // height as a number of rows
  bool bottom_up = false;
  std::uint16_t bits = 0;
  bool alpha = false;
  std::size_t stride = 0;
  std::size_t offset = 0;  // where the pixels start
};

std::optional<PixelLayout> read_layout(std::span<const std::uint8_t> dib) {
  if (dib.size() < 20) return std::nullopt;
  const std::uint32_t header = u32le(dib, 0);
  const auto width = static_cast<std::int32_t>(u32le(dib, 4));
  const auto height = static_cast<std::int32_t>(u32le(dib, 8));
  const std::uint16_t bits = u16le(dib, 14);
  const std::uint32_t compression = u32le(dib, 16);
  if (header < kInfoHeader || width < 1 || height == 0 || height == INT32_MIN) return std::nullopt;
  if (bits != 32 && bits != 24) return std::nullopt;
  if (compression != kBiRgb && !(compression == kBiBitfields && bits == 32)) return std::nullopt;
  PixelLayout l;
  l.width = std::uint32_t(width);
  l.height = std::uint32_t(height < 0 ? -height : height);
  l.bottom_up = height > 0;
  l.bits = bits;
  if (std::uint64_t(l.width) * l.height > kMaxImagePixels) return std::nullopt;
  l.offset = header;
  if (compression == kBiBitfields && header == kInfoHeader) l.offset += 12;  // the three colour masks
  l.stride = ((std::size_t(l.width) * bits - 1) / 32 + 1) * 4;
  if (l.offset > dib.size() || dib.size() - l.offset < l.stride * l.height) return std::nullopt;
  // A version 5 header names its alpha mask at byte 52.
  l.alpha = bits == 32 && header >= 124 && u32le(dib, 52) != 0;
  return l;
}

}  // namespace

std::optional<Bytes> dib_to_png(std::span<const std::uint8_t> dib) {
  const auto layout = read_layout(dib);
  if (!layout) return std::nullopt;
  const PixelLayout l = *layout;
  auto out = std::make_unique<PngOutput>();
  out->bytes.reserve(std::min<std::size_t>(kPngLimit, 64 * 1024 + l.stride * l.height / 4));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, out.get(), write_to_memory, flush_nothing);
  png_set_IHDR(png, info, l.width, l.height, 8, l.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  // A 32-bit pixel without alpha carries a fourth byte that the PNG leaves out.
  if (l.bits == 32 && !l.alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const std::uint8_t* pixels = dib.data() + l.offset;
  for (std::uint32_t y = 0; y < l.height; ++y) {
    const std::uint32_t row = l.bottom_up ? l.height - 1 - y : y;
    png_write_row(png, const_cast<png_bytep>(pixels + std::size_t(row) * l.stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(out->bytes);
}

std::optional<std::span<const std::uint8_t>> dib_of_bmp_file(std::span<const std::uint8_t> file) {
  if (file.size() < kFileHeader + 20 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  return file.subspan(kFileHeader);
}

namespace {

// Opens a PNG and reads its header only; false for more than kPngLimit bytes, a header that does
// not read, or a size outside 1 to kMaxImagePixels pixels.
bool begin_png(std::span<const std::uint8_t> png, png_image& image) {
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png.empty() || png.size() > kPngLimit) return false;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return false;
  }
  const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
  if (image.width == 0 || image.height == 0 || pixels > kMaxImagePixels) {
    png_image_free(&image);
    return false;
  }
  return true;
}

// Decodes a PNG as a DIB placed `before` bytes into the result, checking the size the result
// would have against `budget` before anything is allocated; the rows go straight to their place.
std::optional<Bytes> decode_png(std::span<const std::uint8_t> png, std::size_t before, std::uint64_t budget) {
  png_image image;
  if (!begin_png(png, image)) return std::nullopt;
  const std::uint64_t size = std::uint64_t(image.width) * image.height * 4;  // at most 2^28: fits 32 bits
  if (before + kInfoHeader + size > budget) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_BGRA;
  Bytes out(before + kInfoHeader + std::size_t(size));
  std::uint8_t* h = out.data() + before;
  put32(h, kInfoHeader);
  put32(h + 4, image.width);
  put32(h + 8, image.height);  // positive: bottom-up rows
  put16(h + 12, 1);
  put16(h + 14, 32);
  put32(h + 16, kBiRgb);
  put32(h + 20, std::uint32_t(size));
  // A negative stride puts the bottom row first.
  if (!png_image_finish_read(&image, nullptr, h + kInfoHeader, -png_int_32(image.width * 4), nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> png_bmp_file_size(std::span<const std::uint8_t> png) {
  png_image image;
  if (!begin_png(png, image)) return std::nullopt;
  const std::uint64_t size = kFileHeader + kInfoHeader + std::uint64_t(image.width) * image.height * 4;
  png_image_free(&image);
  return size;
}

std::optional<Bytes> png_to_dib(std::span<const std::uint8_t> png) {
  return decode_png(png, 0, std::numeric_limits<std::uint64_t>::max());
}

std::optional<Bytes> png_to_bmp_file(std::span<const std::uint8_t> png, std::uint64_t budget) {
  auto file = decode_png(png, kFileHeader, budget);
  if (!file) return std::nullopt;
  file->at(0) = 'B';
  file->at(1) = 'M';
  put32(file->data() + 2, std::uint32_t(std::min<std::size_t>(file->size(), UINT32_MAX)));
  put32(file->data() + 10, std::uint32_t(kFileHeader + kInfoHeader));
  return file;
}

Bytes bmp_file(std::span<const std::uint8_t> dib) {
  Bytes file(kFileHeader + dib.size());
  file[0] = 'B';
  file[1] = 'M';
  put32(file.data() + 2, std::uint32_t(std::min<std::size_t>(file.size(), UINT32_MAX)));
  // Pixels follow the info header (and the colour masks of a 40-byte BI_BITFIELDS header).
  std::uint32_t offset = std::uint32_t(kFileHeader);
  if (dib.size() >= 20) {
    offset += u32le(dib, 0);
    if (u32le(dib, 0) == kInfoHeader && u32le(dib, 16) == kBiBitfields) offset += 12;
  }
  put32(file.data() + 10, offset);
  std::memcpy(file.data() + kFileHeader, dib.data(), dib.size());
  return file;
}

}  // namespace vq::clipboard
