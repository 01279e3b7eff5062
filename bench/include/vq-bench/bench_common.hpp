// Pieces the native benches share: the load figure every result carries, and the moving
// picture the capture and encoder benches draw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vq::bench {

// The 1-minute load average, as /proc/loadavg gives it.
inline std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  const std::string s(buf);
  return s.substr(0, s.find(' '));
}

// Bytes of noise for a picture `width` pixels wide.
inline std::vector<uint8_t> picture_noise(uint32_t width) {
  std::vector<uint8_t> noise(size_t(width) * 2);
  uint32_t seed = 1;
  for (auto& n : noise) n = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return noise;
}

// One BGRX pixel of the moving picture at step t: gradients that drift and a checkerboard, or,
// in the band, noise that scrolls.
inline void moving_pixel(uint8_t* p, uint32_t x, uint32_t y, uint32_t t, bool band, const std::vector<uint8_t>& noise) {
  if (band) {
    const uint8_t n = noise[(x + t * 9 + y * 3) % noise.size()];
    p[0] = n;
    p[1] = uint8_t(n ^ 0x5A);
    p[2] = uint8_t(255 - n);
  } else {
    p[0] = uint8_t((x + t * 3) / 8);
    p[1] = uint8_t((y + t * 2) / 5);
    p[2] = uint8_t(((x / 64 + y / 64 + t / 8) % 2) * 180);
  }
  p[3] = 0;
}

}  // namespace vq::bench
