// The main picture's size on a processor that is busy in bursts. The real picture pipeline (the
// engine's main picture, x264 on its encoder threads) runs on a synthetic moving screen of
// 1280x800 at 60 frames a second, converted from BGRX each frame as a capture does, while busy
// threads of this program load every core for `on` seconds and rest for `off` seconds in turn.
// The link is fast (20 Mbit/s budget), so only the frames' work moves the picture's size.
// Counted: steps down and up, key frames sent, frames sent, the process's resident size.
//
// A second mode builds, uses and drops encoders at the picture's three sizes in turn, as a
// picture that steps does, and prints the resident size as the rebuilds go on.
//
// Usage: vq-picture-steps-bench [--seconds N] [--on S] [--off S] [--busy THREADS]
//        vq-picture-steps-bench --rebuilds N [--arena-max N]
//   defaults: 160 s, 10 s on, 10 s off (first 10 s off), busy threads = cores.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording_host.hpp"
#include "vq-bench/bench_common.hpp"
#include "vq-capture/nv12_converter.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-encode/threaded_encoder.hpp"
#include "vq-engine/main_picture.hpp"
#include "vq-transport/channel.hpp"

using namespace vq;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint32_t kScreenW = 1280, kScreenH = 800;
constexpr uint32_t kPictures = 8;  // moving pictures per size, drawn once
constexpr auto kFrameEvery = std::chrono::nanoseconds(1'000'000'000 / 60);

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The moving pictures of one size, in BGRX.
const std::vector<std::vector<uint8_t>>& pictures_of(uint32_t w, uint32_t h) {
  static std::map<std::pair<uint32_t, uint32_t>, std::vector<std::vector<uint8_t>>> drawn;
  auto& out = drawn[{w, h}];
  if (!out.empty()) return out;
  const auto noise = bench::picture_noise(w);
  for (uint32_t t = 0; t < kPictures; ++t) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        bench::moving_pixel(&bgra[(size_t(y) * w + x) * 4], x, y, t * 4, y >= h * 10 / 27 && y < h * 15 / 27, noise);
    out.push_back(std::move(bgra));
  }
  return out;
}

// A screen that changes 60 times a second; each frame is converted at the picture's size and
// says how long that took.
class MovingSource : public media::FrameSource {
 public:
  MovingSource() {
    for (auto [n, d] : engine::kScaleLevels) {
      auto [w, h] = scaled_size(n, d);
      (void)pictures_of(w, h);
    }
  }
  std::pair<uint32_t, uint32_t> output_size() const override { return scaled_size(num_, den_); }
  std::pair<uint32_t, uint32_t> scaled_size(uint32_t n, uint32_t d) const override {
    if (n == 0 || d == 0) n = d = 1;
    return {kScreenW * n / d / 2 * 2, kScreenH * n / d / 2 * 2};
  }
  media::FrameOutcome next_frame(media::Duration wait) override {
    auto now = Steady::now();
    if (now < next_at_) {
      std::this_thread::sleep_until(std::min(next_at_, now + wait));
      now = Steady::now();
      if (now < next_at_) return media::Unchanged{};
    }
    next_at_ = std::max(next_at_ + kFrameEvery, now - kFrameEvery);
    const auto [w, h] = output_size();
    const auto& bgra = pictures_of(w, h)[step_++ % kPictures];
    auto pixels = pool_.take(w, h);
    media::bgra_to_nv12(bgra.data(), size_t(w) * 4, w, h, pixels->luma(), w, pixels->chroma(), w);
    const auto done = Steady::now();
    return media::CapturedFrame{std::move(pixels), now, w, h, done - now};
  }
  Result<void, media::CaptureError> set_scale(uint32_t n, uint32_t d) override {
    num_ = n;
    den_ = d;
    pool_.clear();
    return {};
  }
  void set_local_cursor(bool) override {}
  media::CursorState cursor_state() override { return {}; }
  void set_wake(int) override {}

 private:
  uint32_t num_ = 1, den_ = 1;
  Steady::time_point next_at_ = Steady::now();
  uint32_t step_ = 0;
  media::Nv12Pool pool_;
};

class MovingCapture : public media::ScreenCapture {
 public:
  media::FrameSource& frame_source() override { return source_; }
  std::vector<media::DisplayInfo> list_displays() override { return {{1, 0, 0, kScreenW, kScreenH, true}}; }
  std::optional<uint32_t> captured_display_id() const override { return 1; }
  bool av1_supported() const override { return false; }
  void set_av1(uint8_t) override {}
  uint8_t av1() const override { return 0; }

 private:
  MovingSource source_;
};

class MovingCaptures : public media::CaptureFactory {
 public:
  Result<std::unique_ptr<media::ScreenCapture>, std::string> open_screen_capture(std::optional<uint32_t>) override {
    return std::unique_ptr<media::ScreenCapture>(std::make_unique<MovingCapture>());
  }
};

// Threads that keep every core busy while `on` is set.
class Load {
 public:
  explicit Load(unsigned threads) {
    for (unsigned k = 0; k < threads; ++k)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_) {
          if (on_) {
            for (int i = 0; i < 100000; ++i) x = x + uint64_t(i);
          } else {
            std::this_thread::sleep_for(5ms);
          }
        }
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void set(bool on) { on_ = on; }

 private:
  std::atomic<bool> on_{false}, stop_{false};
  std::vector<std::thread> threads_;
};

int run_steps(int seconds, int on_s, int off_s, unsigned busy) {
  MovingCaptures captures;
  auto encoders = engine::threaded_encoder_starter([](media::ScreenCapture& c, const media::EncoderSettings& s) {
    return media::encoder_factory(c, s);
  });
  engine::testing::RecordingHost host;
  engine::SharedDisplays shared;
  engine::PauseCell pause;
  engine::PictureStats stats;
  auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
  const auto start = Steady::now();
  engine::MainPicturePipeline picture({captures, *encoders, host, shared, pause, stats, tx, start, nullptr, nullptr, nullptr}, start);
  picture.set_main_bitrate(20'000'000, start);
  if (!picture.open_and_start(start)) {
    std::fprintf(stderr, "capture did not open\n");
    return 1;
  }
  engine::PictureRound round{{"tech"}, {"tech"}, std::nullopt, {}};
  Load load(busy);

  std::printf("picture steps: %ux%u, %d s, load %d s on / %d s off on %u threads, load average %s\n", kScreenW,
              kScreenH, seconds, on_s, off_s, busy, bench::load_average().c_str());
  const double rss_start = rss_mb();
  unsigned level = 0, downs = 0, ups = 0;
  uint64_t frames_on = 0, frames_off = 0;
  std::string loads, resident;
  int last_second = -1;
  for (;;) {
    const auto now = Steady::now();
    const double t = std::chrono::duration<double>(now - start).count();
    if (t >= seconds) break;
    const int phase = int(t) % (on_s + off_s);
    const bool on = int(t) >= off_s && phase >= off_s;  // each period rests first
    load.set(on);
    if (int(t) != last_second && int(t) % 20 == 0) {
      last_second = int(t);
      loads += (loads.empty() ? "" : " ") + bench::load_average();
      // The recording host keeps every call: what it held would count as the picture's growth.
      host.clear();
      host.displays_reported.clear();
      host.displays_reported.shrink_to_fit();
      if (int(t) % 300 == 0) {
        char line[64];
        std::snprintf(line, sizeof line, "%s%d s %.1f MB", resident.empty() ? "" : ", ", int(t), rss_mb());
        resident += line;
      }
    }
    picture.picture_step(round, now);
    while (auto item = rx.try_recv())
      if (auto* cmd = std::get_if<transport::TransportCommand>(&*item))
        if (std::holds_alternative<transport::command::SendScreenFrame>(*cmd)) ++(on ? frames_on : frames_off);
    if (picture.scale_level() != level) {
      const bool down = picture.scale_level() > level;
      ++(down ? downs : ups);
      level = picture.scale_level();
      std::printf("%7.1f s  %s to level %u (load %s)\n", t, down ? "down" : "up  ", level, on ? "on " : "off");
    }
  }
  load.set(false);
  std::printf("steps: %u down, %u up (%.1f a minute); key frames sent %llu; frames sent %llu under load, %llu "
              "without (%.1f / %.1f a second); encoder stalls %llu; resident %.1f -> %.1f MB (%s); load average %s\n",
              downs, ups, (downs + ups) * 60.0 / seconds, (unsigned long long)stats.key_frames_sent.load(),
              (unsigned long long)frames_on, (unsigned long long)frames_off,
              double(frames_on) / double(std::max(1, seconds / (on_s + off_s) * on_s)),
              double(frames_off) / double(std::max(1, seconds - seconds / (on_s + off_s) * on_s)),
              (unsigned long long)stats.encoder_stalls.load(), rss_start, rss_mb(), resident.c_str(), loads.c_str());
  return 0;
}

// Encoders built, used for a few frames and dropped at the three sizes in turn (down and back
// up), two alive at a time as while a step's new encoder is built beside the old one.
int run_rebuilds(int rebuilds) {
  class Sized : public media::ScreenCapture {
   public:
    media::FrameSource& frame_source() override { std::abort(); }
    std::vector<media::DisplayInfo> list_displays() override { return {}; }
    std::optional<uint32_t> captured_display_id() const override { return std::nullopt; }
    bool av1_supported() const override { return false; }
    void set_av1(uint8_t) override {}
    uint8_t av1() const override { return 0; }
  } capture;
  auto encoders = engine::threaded_encoder_starter([](media::ScreenCapture& c, const media::EncoderSettings& s) {
    return media::encoder_factory(c, s);
  });
  const uint32_t levels[] = {0, 1, 2, 1};
  std::unique_ptr<media::VideoEncoder> current;
  media::Nv12Pool pool;
  for (auto [n, d] : engine::kScaleLevels) (void)pictures_of(kScreenW * n / d / 2 * 2, kScreenH * n / d / 2 * 2);
  // The first round of sizes makes what stays (pictures, the encoder library's tables).
  constexpr int kWarm = 8;
  double rss_start = rss_mb();
  std::printf("rebuilds: %d after %d to warm up, load average %s\n", rebuilds, kWarm, bench::load_average().c_str());
  for (int k = 1 - kWarm; k <= rebuilds; ++k) {
    if (k == 1) rss_start = rss_mb();
    const auto [n, d] = engine::kScaleLevels[levels[unsigned(k + kWarm) % 4]];
    const uint32_t w = kScreenW * n / d / 2 * 2, h = kScreenH * n / d / 2 * 2;
    auto built = encoders->start_encoder(capture, {0, 0, w, h, engine::kMainFps, 4'000'000})->take();
    if (!built.ok()) {
      std::fprintf(stderr, "encoder: %s\n", built.error().text().c_str());
      return 1;
    }
    current = std::move(built).value();  // the old one ends on its thread
    const auto& bgra = pictures_of(w, h);
    for (uint32_t f = 0; f < 12; ++f) {
      auto pixels = pool.take(w, h);
      media::bgra_to_nv12(bgra[f % kPictures].data(), size_t(w) * 4, w, h, pixels->luma(), w, pixels->chroma(), w);
      (void)current->encode_frame(media::CapturedFrame{std::move(pixels), Steady::now(), w, h}, f == 0);
      while (true) {
        auto out = current->poll_output();
        if (!out.ok() || !out.value()) break;
      }
    }
    pool.clear();
    if (k > 0 && k % 50 == 0) std::printf("  after %4d rebuilds: resident %.1f MB\n", k, rss_mb());
  }
  current.reset();
  std::this_thread::sleep_for(200ms);
  const double end = rss_mb();
  std::printf("resident %.1f -> %.1f MB: %+.2f MB per 100 rebuilds\n", rss_start, end,
              (end - rss_start) * 100.0 / rebuilds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 160, on = 10, off = 10, rebuilds = 0;
  unsigned busy = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = v;
    else if (a == "--on") on = v;
    else if (a == "--off") off = v;
    else if (a == "--busy") busy = unsigned(std::max(1, v));
    else if (a == "--rebuilds") rebuilds = v;
    else if (a == "--arena-max") mallopt(M_ARENA_MAX, v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  (void)media::keep_memory_in_small_pages();
  return rebuilds > 0 ? run_rebuilds(rebuilds) : run_steps(seconds, std::max(1, on), std::max(1, off), busy);
}
