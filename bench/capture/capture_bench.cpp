// Frames per second, CPU time per frame and PSNR-Y of our capture pipeline (X11 shared-memory
// read, pointer drawing, BGRA to NV12, x264 on the encoder thread) and of
//   ffmpeg -f x11grab -c:v libx264 -preset ultrafast -tune zerolatency
// on the same private Xvfb with the same moving content, in pairs run back to back (the order
// alternates from pair to pair). Each pair runs our encoder with one of the given x264 thread
// counts (sliced threads: every picture is done when its last slice is; no frame delay). PSNR-Y
// is x264's own on both sides (mean over the frames, each picture against its input).
//
// Usage: vq-capture-bench [--seconds N] [--size WxH] [--rate FPS] [--threads 1,2,4]
//                         [--rounds N] [--loop wait|poll] [--changing WxH] [--drawing copy|strips]
//                         [--anchor-colours bt601|bt709]
//   defaults: 10 s, 1920x1080, 60 fps, our default thread count, 1 round, wait, the whole
//   screen changing, drawn off screen and copied on in one request, ffmpeg's own conversion.
//
// Our loop takes a frame no sooner than its time and then waits for the screen's damage as the
// media loop does (up to 16 ms a call); `poll` keeps the earlier loop, which asked for a frame with
// no wait once its time had come and so spun until the damage arrived. Both print how many calls
// came back without a frame ("empty polls").
#include <sys/resource.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vq-capture/nv12_converter.hpp"
#include "vq-capture/x11_capture.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-bench/bench_common.hpp"
#include "vq-encode/threaded_encoder.hpp"
#include "xvfb.hpp"

using namespace vq::media;
using Steady = std::chrono::steady_clock;

namespace {

uint32_t kW = 1920, kH = 1080;
uint32_t kBitrate = 4'000'000;
uint32_t kChangingW = 0, kChangingH = 0;  // 0: the whole screen moves


double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A child process that redraws the screen (or the centred part of --changing) `rate` times a
// second: gradients that drift and a band of noise that scrolls, so every frame has new content.
pid_t start_mover(const std::string& display, int rate, bool mover_strips) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  // Drawn off screen in strips, then put on the screen in one copy (as a double-buffered
  // program does), unless the strips go straight to the screen.
  xcb_drawable_t target = s->root;
  if (!mover_strips) {
    target = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, target, s->root, uint16_t(kW), uint16_t(kH));
  }
  const std::vector<uint8_t> noise = vq::bench::picture_noise(kW);
  constexpr uint32_t kStrip = 40;
  // The part of the screen that moves (the whole screen unless --changing), centred.
  const uint32_t rw = kChangingW ? std::min(kChangingW, kW) : kW, rh = kChangingH ? std::min(kChangingH, kH) : kH;
  const uint32_t rx = (kW - rw) / 2, ry = (kH - rh) / 2;
  std::vector<uint8_t> strip(size_t(rw) * kStrip * 4);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Steady::now();
  for (uint32_t t = 0;; ++t) {
    for (uint32_t y0 = ry; y0 < ry + rh; y0 += kStrip) {
      const uint32_t rows = std::min(kStrip, ry + rh - y0);
      for (uint32_t dy = 0; dy < rows; ++dy) {
        const uint32_t y = y0 + dy;
        uint8_t* row = &strip[size_t(dy) * rw * 4];
        const bool band = y >= 400 && y < 600;
        for (uint32_t x = rx; x < rx + rw; ++x) vq::bench::moving_pixel(row + size_t(x - rx) * 4, x, y, t, band, noise);
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, uint16_t(rw), uint16_t(rows), int16_t(rx), int16_t(y0),
                    0, 24, uint32_t(size_t(rw) * rows * 4), strip.data());
    }
    if (target != s->root)
      xcb_copy_area(c, target, s->root, gc, int16_t(rx), int16_t(ry), int16_t(rx), int16_t(ry), uint16_t(rw),
                    uint16_t(rh));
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
  double psnr_y = 0;
  std::string load;  // 1-minute load average as the run began
};

Figures run_ours(const std::string& display, int seconds, int rate, bool poll, uint32_t threads) {
  const std::string load = vq::bench::load_average();
  auto capture = x11_capture_factory(X11CaptureOptions{display, system_clock(), {}})
                     ->open_screen_capture(std::nullopt);
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
    std::exit(1);
  }
  FrameSource& source = capture.value()->frame_source();
  EncoderSettings settings{0, 0, kW, kH, uint32_t(rate), kBitrate};
  settings.threads = threads;
  settings.measure_psnr = true;
  auto ready = wait_encoder_ready(
      spawn_encoder_thread(encoder_factory(*capture.value(), settings)));
  if (!ready) {
    std::fprintf(stderr, "encoder: %s\n", ready.error().text().c_str());
    std::exit(1);
  }
  auto& encoder = *ready.value();

  rusage before{}, after{};
  uint64_t frames = 0, bytes = 0, units = 0;
  double psnr_sum = 0;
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
      psnr_sum += unit.value()->psnr_y;
      ++units;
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
  // Units still in the encoder's thread at the end are left out of the PSNR mean.
  std::printf("    ours, %u threads (%s): waiting for and reading a picture + NV12 %.2f ms, encode %.2f ms per "
              "frame (wall); %llu empty polls\n",
              threads ? threads : h264_default_threads(), poll ? "polling loop" : "waiting for damage",
              capture_ms / double(frames), encode_ms / double(frames), static_cast<unsigned long long>(empty_polls));
  return {double(frames) / wall, (cpu_seconds(after) - cpu_seconds(before)) * 1000 / double(frames),
          frames, double(bytes) * 8 / wall, units ? psnr_sum / double(units) : 0, load};
}

Figures run_ffmpeg(const std::string& display, int seconds, int rate, bool anchor_bt709) {
  const std::string load = vq::bench::load_average();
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
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab",
                                  "-draw_mouse", "1", "-framerate", r, "-video_size", size, "-i", display, "-t", t};
    // Our conversion's matrix and range (BT.709, limited); ffmpeg's own is BT.601.
    if (anchor_bt709) args.insert(args.end(), {"-vf", "scale=out_color_matrix=bt709:out_range=tv"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                             "-profile:v", "baseline", "-b:v", kbps, "-maxrate", kbps, "-bufsize", buf, "-psnr", "-f",
                             "null", "-"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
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
  // x264's summary: "frame I:1 ... PSNR Mean Y:51.40 ..." per picture type; weighed by count.
  double psnr_sum = 0;
  uint64_t psnr_frames = 0;
  const std::regex type_line(R"(frame [IPB]:(\d+).*PSNR Mean Y:([0-9.]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), type_line); it != std::sregex_iterator(); ++it) {
    const uint64_t count = std::stoull((*it)[1]);
    psnr_sum += double(count) * std::stod((*it)[2]);
    psnr_frames += count;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || frames == 0) {
    std::fprintf(stderr, "ffmpeg failed; see %s\n", log.c_str());
    std::exit(1);
  }
  // ffmpeg's own start-up is in its wall time; its frames came over `seconds`.
  (void)wall;
  return {double(frames) / seconds, cpu_seconds(usage) * 1000 / double(frames), frames,
          kbits * 1000 / seconds, psnr_frames ? psnr_sum / double(psnr_frames) : 0, load};
}

void print_figures(const char* name, const Figures& f) {
  std::printf("    %-7s %6.1f fps %7.2f CPU ms/frame %6llu frames %7.0f kbit/s  PSNR-Y %5.2f dB  load %s\n", name, f.fps,
              f.cpu_ms_per_frame, static_cast<unsigned long long>(f.frames), f.bits_per_second / 1000, f.psnr_y,
              f.load.c_str());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int print_usage() {
  std::fprintf(stderr,
               "usage: vq-capture-bench [--seconds N] [--size WxH] [--rate FPS] [--threads 1,2,4] [--rounds N] "
               "[--loop wait|poll] [--changing WxH] [--drawing copy|strips] [--anchor-colours bt601|bt709]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, rate = 60, rounds = 1;
  bool poll = false, anchor_bt709 = false, mover_strips = false;
  std::vector<uint32_t> thread_counts{0};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return print_usage();
    const std::string v = argv[++i];
    if (a == "--seconds") seconds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--rate") rate = std::max(1, std::atoi(v.c_str()));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--loop" && (v == "wait" || v == "poll")) poll = v == "poll";
    else if (a == "--changing") {
      if (std::sscanf(v.c_str(), "%ux%u", &kChangingW, &kChangingH) != 2) return print_usage();
    } else if (a == "--drawing" && (v == "copy" || v == "strips")) mover_strips = v == "strips";
    else if (a == "--anchor-colours" && (v == "bt601" || v == "bt709")) anchor_bt709 = v == "bt709";
    else if (a == "--size") {
      if (std::sscanf(v.c_str(), "%ux%u", &kW, &kH) != 2 || kW < 64 || kH < 64 || kW % 2 || kH % 2) return print_usage();
    } else if (a == "--threads") {
      thread_counts.clear();
      std::stringstream list(v);
      for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(uint32_t(std::atoi(item.c_str())));
      if (thread_counts.empty()) return print_usage();
    } else {
      return print_usage();
    }
  }
  // The same bits per pixel and second as 4 Mbit/s at 1920x1080, 30 fps.
  kBitrate = uint32_t(4'000'000.0 * (double(kW) * kH * rate) / (1920.0 * 1080 * 30));
  signal(SIGPIPE, SIG_IGN);
  vq::media::testing::Xvfb server(kW, kH);
  if (server.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const pid_t mover = start_mover(server.name(), rate, mover_strips);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("%ux%u, content redrawn %d times a second (%ux%u of it), target %d fps, %u bit/s, %d s each, "
              "%d round(s)\n",
              kW, kH, rate, kChangingW ? kChangingW : kW, kChangingH ? kChangingH : kH, rate, kBitrate, seconds, rounds);
  {
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 7 + i / 4096);
    auto conv = Nv12Converter::create(kW, kH, kW, kH);
    CpuFrame out{std::vector<uint8_t>(nv12_size(kW, kH)), kW, kH};
    const auto t0 = Steady::now();
    for (int k = 0; k < 50; ++k) conv->convert(bgra.data(), size_t(kW) * 4, out);
    std::printf("  BGRA to NV12 alone: %.2f ms per frame\n",
                std::chrono::duration<double, std::milli>(Steady::now() - t0).count() / 50);
  }
  std::vector<std::vector<double>> ratios(thread_counts.size()), psnr_gaps(thread_counts.size());
  int pair = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < thread_counts.size(); ++k, ++pair) {
      const uint32_t threads = thread_counts[k];
      std::printf("  pair %d (%s first), our encoder with %u threads\n", pair + 1, pair % 2 ? "ffmpeg" : "ours",
                  threads ? threads : h264_default_threads());
      Figures ours, ffmpeg;
      if (pair % 2) {
        ffmpeg = run_ffmpeg(server.name(), seconds, rate, anchor_bt709);
        ours = run_ours(server.name(), seconds, rate, poll, threads);
      } else {
        ours = run_ours(server.name(), seconds, rate, poll, threads);
        ffmpeg = run_ffmpeg(server.name(), seconds, rate, anchor_bt709);
      }
      print_figures("ours", ours);
      print_figures("ffmpeg", ffmpeg);
      ratios[k].push_back(ours.cpu_ms_per_frame / ffmpeg.cpu_ms_per_frame);
      psnr_gaps[k].push_back(ours.psnr_y - ffmpeg.psnr_y);
      std::printf("    ratio ours/ffmpeg: fps %.2f, CPU per frame %.2f; PSNR-Y ours - ffmpeg %+.2f dB\n",
                  ours.fps / ffmpeg.fps, ratios[k].back(), psnr_gaps[k].back());
    }
  }
  kill(mover, SIGKILL);
  waitpid(mover, nullptr, 0);
  std::printf("summary (median over rounds): threads, CPU per frame ours/ffmpeg, PSNR-Y ours - ffmpeg\n");
  for (size_t k = 0; k < thread_counts.size(); ++k)
    std::printf("  %2u threads: %.2f  %+.2f dB\n", thread_counts[k] ? thread_counts[k] : h264_default_threads(),
                median(ratios[k]), median(psnr_gaps[k]));
  return 0;
}
