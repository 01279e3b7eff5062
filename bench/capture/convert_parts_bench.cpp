// Time to make the next NV12 frame when only a part of the screen changed: the whole picture
// converted (as every frame was before), against a copy of the last frame with only the
// changed part converted again (as the frame source does while the changed parts are at most
// half the picture). The two ways alternate in pairs, on one core, in one run.
//
// Usage: vq-capture-convert-parts-bench [frames per way, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vq-bench/bench_common.hpp"
#include "vq-capture/nv12_converter.hpp"

using namespace vq::media;
using Steady = std::chrono::steady_clock;

namespace {


double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  struct Size {
    uint32_t w, h;
  };
  struct Part {
    const char* name;
    uint32_t w, h;
  };
  const Size sizes[] = {{1920, 1080}, {2560, 1440}};
  const Part parts[] = {{"a line of text, 400x20", 400, 20},
                        {"a 640x360 video", 640, 360},
                        {"a 1280x720 window", 1280, 720}};
  std::printf("NV12 frame from a changed part: median ms per frame, %d frames per way, load %s\n", frames,
              vq::bench::load_average().c_str());
  for (const Size& size : sizes) {
    std::vector<uint8_t> bgra(size_t(size.w) * size.h * 4);
    uint32_t seed = 1;
    for (auto& b : bgra) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    auto conv = Nv12Converter::create(size.w, size.h, size.w, size.h);
    if (!conv) return 1;
    CpuFrame last{std::vector<uint8_t>(nv12_size(size.w, size.h)), size.w, size.h};
    CpuFrame out = last;
    conv->convert(bgra.data(), size_t(size.w) * 4, last);
    for (const Part& part : parts) {
      const uint32_t pw = std::min(part.w, size.w), ph = std::min(part.h, size.h);
      std::vector<double> whole, partial;
      for (int i = 0; i < frames; ++i) {
        // The part moves a little every frame, at odd places too.
        const uint32_t x0 = (size.w - pw) / 2 + uint32_t(i % 7), y0 = (size.h - ph) / 2 + uint32_t(i % 5);
        const PixelRect r{x0, y0, std::min(size.w, x0 + pw), std::min(size.h, y0 + ph)};
        for (int way = 0; way < 2; ++way) {
          const bool parts_way = (way + i) % 2 == 1;
          const auto t0 = Steady::now();
          if (parts_way) {
            std::memcpy(out.pixels.data(), last.pixels.data(), out.pixels.size());
            conv->convert_rects(bgra.data(), size_t(size.w) * 4, std::span(&r, 1), out);
          } else {
            conv->convert(bgra.data(), size_t(size.w) * 4, out);
          }
          const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
          (parts_way ? partial : whole).push_back(ms);
        }
      }
      const double w = median(whole), p = median(partial);
      std::printf("  %ux%u, %-24s whole %6.3f ms  parts %6.3f ms  (%.2fx)  load %s\n", size.w, size.h, part.name, w, p,
                  p / w, vq::bench::load_average().c_str());
    }
  }
  return 0;
}
