// Frames per second and CPU time per frame of our capture pipeline (X11 shared-memory read,
// pointer drawing, BGRA to NV12, x264 on the encoder thread) and of
//   ffmpeg -f x11grab -c:v libx264 -preset ultrafast -tune zerolatency
// on the same private 1920x1080 Xvfb, with the same moving content, one after the other.
//
// Usage: vq-capture-bench [seconds per run, default 10] [frame rate, default 60] [wait|poll]
//
// Our loop takes a frame no sooner than its time and then waits for the screen's damage as the
// media loop does (up to 16 ms a call); `poll` keeps the earlier loop, which asked for a frame with
// no wait once its time had come and so spun until the damage arrived. Both print how many calls
// came back without a frame ("empty polls").
#include <sys/resource.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vq-capture/nv12_converter.hpp"
#include "vq-capture/x11_capture.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-encode/threaded_encoder.hpp"
#include "xvfb.hpp"

using namespace vq::media;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kBitrate = 4'000'000;

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A child process that redraws the whole screen `rate` times a second: gradients that drift
// and a band of noise that scrolls, so every frame has new content for the encoder.
pid_t start_mover(const std::string& display, int rate) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  std::vector<uint8_t> noise(kW * 2);
  uint32_t seed = 1;
  for (auto& n : noise) n = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  constexpr uint32_t kStrip = 40;
  std::vector<uint8_t> strip(size_t(kW) * kStrip * 4);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Steady::now();
  for (uint32_t t = 0;; ++t) {
    for (uint32_t y0 = 0; y0 < kH; y0 += kStrip) {
      for (uint32_t dy = 0; dy < kStrip; ++dy) {
        const uint32_t y = y0 + dy;
        uint8_t* row = &strip[size_t(dy) * kW * 4];
        const bool band = y >= 400 && y < 600;
        for (uint32_t x = 0; x < kW; ++x) {
          uint8_t* p = row + size_t(x) * 4;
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
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kW, kStrip, 0, int16_t(y0), 0, 24,
                    uint32_t(strip.size()), strip.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    next += period;
    std::this_thread::sleep_until(next);
  }
}

// How long one call waits for damage: the media loop's round while the picture moves.
constexpr auto kFrameWait = std::chrono::milliseconds(16);

struct Figures {
  double fps = 0;
  double cpu_ms_per_frame = 0;
  uint64_t frames = 0;
  double bits_per_second = 0;
};

Figures run_ours(const std::string& display, int seconds, int rate, bool poll) {
  auto capture = x11_capture_factory(X11CaptureOptions{display, system_clock(), {}})
                     ->open_screen_capture(std::nullopt);
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
    std::exit(1);
  }
  FrameSource& source = capture.value()->frame_source();
  EncoderSettings settings{0, 0, kW, kH, uint32_t(rate), kBitrate};
  auto ready = wait_encoder_ready(
      spawn_encoder_thread(encoder_factory(*capture.value(), settings)));
  if (!ready) {
    std::fprintf(stderr, "encoder: %s\n", ready.error().text().c_str());
    std::exit(1);
  }
  auto& encoder = *ready.value();

  rusage before{}, after{};
  uint64_t frames = 0, bytes = 0;
  bool first = true;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  Steady::time_point start{}, end{}, next{};
  double capture_ms = 0, encode_ms = 0;
  uint64_t empty_polls = 0;
  for (;;) {
    const auto now = Steady::now();
    if (!first && now >= end) break;
    const auto t0 = Steady::now();
    Duration wait = std::chrono::milliseconds(500);
    if (!first) wait = poll ? std::chrono::duration_cast<Duration>(next - now) : Duration(kFrameWait);
    FrameOutcome o = source.next_frame(wait);
    auto* frame = std::get_if<CapturedFrame>(&o);
    if (!frame) {
      if (!first) ++empty_polls;
      continue;
    }
    const auto t1 = Steady::now();
    if (first) {
      first = false;
      getrusage(RUSAGE_SELF, &before);
      start = Steady::now();
      end = start + std::chrono::seconds(seconds);
      next = start;
    }
    if (!encoder.encode_frame(*frame, frames == 0)) std::exit(1);
    while (true) {
      auto unit = encoder.poll_output();
      if (!unit || !unit.value()) break;
      bytes += unit.value()->data.size();
    }
    const auto t2 = Steady::now();
    capture_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    encode_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    ++frames;
    next += period;
    if (next > Steady::now()) std::this_thread::sleep_until(next);
  }
  getrusage(RUSAGE_SELF, &after);
  const double wall = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("  ours (%s): waiting for and reading a picture + NV12 %.2f ms, encode %.2f ms per frame (wall); "
              "%llu empty polls\n",
              poll ? "polling loop" : "waiting for damage", capture_ms / double(frames), encode_ms / double(frames),
              static_cast<unsigned long long>(empty_polls));
  return {double(frames) / wall, (cpu_seconds(after) - cpu_seconds(before)) * 1000 / double(frames),
          frames, double(bytes) * 8 / wall};
}

Figures run_ffmpeg(const std::string& display, int seconds, int rate) {
  const std::string log = "/tmp/vq-capture-bench-ffmpeg.log";
  const std::string r = std::to_string(rate), t = std::to_string(seconds);
  const std::string kbps = std::to_string(kBitrate / 1000) + "k";
  const std::string buf = std::to_string(kBitrate / 2000) + "k";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab",
           "-draw_mouse", "1", "-framerate", r.c_str(), "-video_size", size.c_str(), "-i",
           display.c_str(), "-t", t.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
           "zerolatency", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-b:v", kbps.c_str(), "-maxrate",
           kbps.c_str(), "-bufsize", buf.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  const auto start = Steady::now();
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Steady::now() - start).count();
  FILE* f = std::fopen(log.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  if (f) std::fclose(f);
  std::smatch m;
  uint64_t frames = 0;
  double kbits = 0;
  const std::regex frame_count(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_count);
       it != std::sregex_iterator(); ++it)
    frames = std::stoull((*it)[1]);
  if (std::regex_search(text, m, std::regex(R"(video:(\d+)kB)"))) kbits = std::stod(m[1]) * 8;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || frames == 0) {
    std::fprintf(stderr, "ffmpeg failed; see %s\n", log.c_str());
    std::exit(1);
  }
  // ffmpeg's own start-up is in its wall time; its frames came over `seconds`.
  (void)wall;
  return {double(frames) / seconds, cpu_seconds(usage) * 1000 / double(frames), frames,
          kbits * 1000 / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  const std::string loop = argc > 3 ? argv[3] : "wait";
  if (loop != "wait" && loop != "poll") {
    std::fprintf(stderr, "usage: vq-capture-bench [seconds] [frame rate] [wait|poll]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  vq::media::testing::Xvfb server(kW, kH);
  if (server.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const pid_t mover = start_mover(server.name(), rate);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("%ux%u, content redrawn %d times a second, target %d fps, %u bit/s, %d s each\n",
              kW, kH, rate, rate, kBitrate, seconds);
  {
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 7 + i / 4096);
    auto conv = Nv12Converter::create(kW, kH, kW, kH);
    CpuFrame out{std::vector<uint8_t>(nv12_size(kW, kH)), kW, kH};
    const auto t0 = Steady::now();
    for (int k = 0; k < 50; ++k) conv->convert(bgra.data(), size_t(kW) * 4, out);
    std::printf("  BGRA to NV12 alone: %.2f ms per 1920x1080 frame\n",
                std::chrono::duration<double, std::milli>(Steady::now() - t0).count() / 50);
  }
  const Figures ours = run_ours(server.name(), seconds, rate, loop == "poll");
  const Figures ffmpeg = run_ffmpeg(server.name(), seconds, rate);
  kill(mover, SIGKILL);
  waitpid(mover, nullptr, 0);
  std::printf("%-8s %8s %14s %10s %12s\n", "", "fps", "CPU ms/frame", "frames", "kbit/s");
  std::printf("%-8s %8.1f %14.2f %10llu %12.0f\n", "ours", ours.fps, ours.cpu_ms_per_frame,
              static_cast<unsigned long long>(ours.frames), ours.bits_per_second / 1000);
  std::printf("%-8s %8.1f %14.2f %10llu %12.0f\n", "ffmpeg", ffmpeg.fps, ffmpeg.cpu_ms_per_frame,
              static_cast<unsigned long long>(ffmpeg.frames), ffmpeg.bits_per_second / 1000);
  std::printf("ratio ours/ffmpeg: fps %.2f, CPU per frame %.2f\n", ours.fps / ffmpeg.fps,
              ours.cpu_ms_per_frame / ffmpeg.cpu_ms_per_frame);
  return 0;
}
