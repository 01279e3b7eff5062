// Pictures for the clipboard tests: PNG files made and read with libpng's simple interface.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vq::clipboard::testing {

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // top-down rows, R G B A
  bool operator==(const Picture&) const = default;
};

inline std::vector<std::uint8_t> encode_png(const Picture& p, bool alpha = true) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgb;
  const void* pixels = p.rgba.data();
  if (!alpha) {
    image.format = PNG_FORMAT_RGB;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2]});
    pixels = rgb.data();
  }
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr);
  out.resize(size);
  return out;
}

inline std::optional<Picture> decode_png(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture p{image.width, image.height, std::vector<std::uint8_t>(std::size_t(image.width) * image.height * 4)};
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return std::nullopt;
  return p;
}

// Four quadrants of distinct colours and alphas, so that flips and channel swaps show.
inline Picture quadrants(std::uint32_t w, std::uint32_t h, bool opaque = false) {
  static const std::uint8_t colours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 200}, {0, 0, 255, 128}, {250, 240, 10, 60}};
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      std::uint8_t* d = &p.rgba[(std::size_t(y) * w + x) * 4];
      std::memcpy(d, c, 4);
      if (opaque) d[3] = 255;
    }
  return p;
}

// Random pixels: a PNG of about 4 bytes a pixel, whatever the compressor does.
inline Picture noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::mt19937 gen(seed);
  for (auto& b : p.rgba) b = std::uint8_t(gen());
  return p;
}

}  // namespace vq::clipboard::testing
