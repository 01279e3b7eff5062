// CPU time and encode time per frame of our H.264 encoder (x264, the rate-controlled tier the
// streams use) against its count of sliced threads, on the same moving pictures, paced at the
// frame rate as the media loop feeds it. Capture and conversion are left out (the pictures are
// converted before the runs), so the figures differ only by the encoder's threads. The thread
// counts take turns within each round, in an order that rotates from round to round.
//
// Usage: vq-encode-threads-bench [--size WxH] [--rate FPS] [--seconds N] [--rounds N]
//                                [--threads 1,2,4]
//   defaults: 1920x1080, 30 fps, 4 s a run, 3 rounds, threads 1,2,3,4,6.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vq-bench/bench_common.hpp"
#include "vq-capture/nv12_converter.hpp"
#include "vq-encode/encoders.hpp"

using namespace vq::media;
using Steady = std::chrono::steady_clock;

namespace {


double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Drifting gradients, a checkerboard and a scrolling band of noise (the capture bench's picture).
std::vector<CpuFrameRef> make_pictures(uint32_t w, uint32_t h, uint32_t count) {
  const std::vector<uint8_t> noise = vq::bench::picture_noise(w);
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  std::vector<CpuFrameRef> out;
  for (uint32_t t = 0; t < count; ++t) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        vq::bench::moving_pixel(&bgra[(size_t(y) * w + x) * 4], x, y, t, y >= h * 10 / 27 && y < h * 15 / 27, noise);
      }
    auto frame = std::make_shared<CpuFrame>(CpuFrame{std::vector<uint8_t>(nv12_size(w, h)), w, h});
    bgra_to_nv12(bgra.data(), size_t(w) * 4, w, h, frame->luma(), w, frame->chroma(), w);
    out.push_back(std::move(frame));
  }
  return out;
}

struct Run {
  double cpu_ms = 0, encode_median = 0, encode_p95 = 0, psnr = 0, kbps = 0;
  std::string load;
};

Run run(const std::vector<CpuFrameRef>& pictures, uint32_t w, uint32_t h, int rate, int seconds, uint32_t threads,
        uint32_t bitrate) {
  EncoderSettings s{0, 0, w, h, uint32_t(rate), bitrate};
  s.threads = threads;
  s.measure_psnr = true;
  auto enc = open_h264_encoder(s, H264Tier::RateControlled, system_clock());
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().text().c_str());
    std::exit(1);
  }
  Run r;
  r.load = vq::bench::load_average();
  const int frames = rate * seconds;
  std::vector<double> encode_ms;
  double psnr = 0;
  uint64_t bytes = 0, units = 0;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Steady::now();
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const CapturedFrame frame{pictures[size_t(i) % pictures.size()], Steady::now(), w, h};
    const auto t0 = Steady::now();
    if (!enc.value()->encode_frame(frame, i == 0)) std::exit(1);
    while (auto unit = enc.value()->poll_output()) {
      if (!unit.value()) break;
      bytes += unit.value()->data.size();
      psnr += unit.value()->psnr_y;
      ++units;
    }
    encode_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  r.cpu_ms = (cpu_seconds() - cpu0) * 1000 / frames;
  r.encode_median = quantile(encode_ms, 0.5);
  r.encode_p95 = quantile(encode_ms, 0.95);
  r.psnr = units ? psnr / double(units) : 0;
  r.kbps = double(bytes) * 8 / seconds / 1000;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t w = 1920, h = 1080;
  int rate = 30, seconds = 4, rounds = 3;
  std::vector<uint32_t> counts{1, 2, 3, 4, 6};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--size" && std::sscanf(v.c_str(), "%ux%u", &w, &h) == 2 && w >= 64 && h >= 64 && w % 2 == 0 &&
        h % 2 == 0) {
    } else if (a == "--rate") {
      rate = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--seconds") {
      seconds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--rounds") {
      rounds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--threads") {
      counts.clear();
      std::stringstream list(v);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(uint32_t(std::max(1, std::atoi(item.c_str()))));
    } else {
      std::fprintf(stderr, "usage: vq-encode-threads-bench [--size WxH] [--rate FPS] [--seconds N] [--rounds N] "
                           "[--threads 1,2,4]\n");
      return 2;
    }
  }
  if (counts.empty()) return 2;
  // The capture bench's rate: 4 Mbit/s at 1920x1080, 30 fps, in proportion to pixels a second.
  const auto bitrate = uint32_t(4'000'000.0 * (double(w) * h * rate) / (1920.0 * 1080 * 30));
  const auto pictures = make_pictures(w, h, 30);
  std::printf("%ux%u at %d fps, %u bit/s, %d s a run, %d rounds, default threads %u, %u cores\n", w, h, rate, bitrate,
              seconds, rounds, h264_default_threads(), std::thread::hardware_concurrency());
  std::vector<std::vector<Run>> runs(counts.size());
  for (int round = 0; round < rounds; ++round)
    for (size_t k = 0; k < counts.size(); ++k) {
      const size_t at = (k + size_t(round)) % counts.size();
      Run r = run(pictures, w, h, rate, seconds, counts[at], bitrate);
      std::printf("  round %d, %u threads: CPU %.2f ms/frame, encode median %.2f ms p95 %.2f ms, PSNR-Y %.2f dB, "
                  "%.0f kbit/s, load %s\n",
                  round + 1, counts[at], r.cpu_ms, r.encode_median, r.encode_p95, r.psnr, r.kbps, r.load.c_str());
      runs[at].push_back(r);
    }
  std::printf("median over rounds: threads, CPU ms/frame, encode median ms, encode p95 ms, PSNR-Y dB\n");
  for (size_t k = 0; k < counts.size(); ++k) {
    std::vector<double> cpu, med, p95, psnr;
    for (const Run& r : runs[k]) {
      cpu.push_back(r.cpu_ms);
      med.push_back(r.encode_median);
      p95.push_back(r.encode_p95);
      psnr.push_back(r.psnr);
    }
    std::printf("  %2u  %6.2f  %6.2f  %6.2f  %6.2f\n", counts[k], quantile(cpu, 0.5), quantile(med, 0.5),
                quantile(p95, 0.5), quantile(psnr, 0.5));
  }
  return 0;
}
