// How long work for the media thread waits while the screen is still: the thread sits in the
// capture's wait for a new picture (100 ms a call once the picture has been still for a second),
// another thread signals the wake descriptor the media loop's channels signal, and the time from
// that signal to the wait's end is taken. Each round runs once without the descriptor handed to
// the capture (the wait runs to its timeout, as before) and once with it, alternated, on the same
// private Xvfb.
//
// Usage: vq-capture-still-wake-bench [signals per mode, default 100]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "vq-capture/x11_capture.hpp"
#include "vq-core/wake_signal.hpp"
#include "xvfb.hpp"

using namespace vq::media;
using Steady = std::chrono::steady_clock;
using vq::media::testing::Xvfb;

namespace {

constexpr auto kStillFrameWait = std::chrono::milliseconds(100);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// One signal at a random point of a wait; the time from it to the wait's end, in ms.
double one_signal(FrameSource& source, const vq::core::WakeSignal& wake, std::mt19937& random) {
  wake.clear();
  const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(5'000, 90'000)(random));
  std::atomic<int64_t> signalled_ns{0};
  std::thread signaller([&] {
    std::this_thread::sleep_for(delay);
    signalled_ns = Steady::now().time_since_epoch().count();
    wake.signal();
  });
  // The media loop comes round while nothing woke it: a still screen gives one wait after another.
  Steady::time_point ended;
  for (;;) {
    (void)source.next_frame(kStillFrameWait);
    ended = Steady::now();
    if (signalled_ns.load() != 0 && ended.time_since_epoch().count() >= signalled_ns.load()) break;
  }
  signaller.join();
  return double(ended.time_since_epoch().count() - signalled_ns.load()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  Xvfb server(1920, 1080);
  if (server.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto capture = x11_capture_factory(X11CaptureOptions{server.name(), system_clock(), {}, nullptr})
                     ->open_screen_capture(std::nullopt);
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
    return 1;
  }
  FrameSource& source = capture.value()->frame_source();
  // The first picture; after it the screen stays still.
  for (int i = 0; i < 5; ++i) (void)source.next_frame(std::chrono::milliseconds(20));
  vq::core::WakeSignal wake;
  std::mt19937 random(29);
  std::vector<double> timeout_only, woken;
  for (int i = 0; i < count; ++i) {
    source.set_wake(-1);
    timeout_only.push_back(one_signal(source, wake, random));
    source.set_wake(wake.fd());
    woken.push_back(one_signal(source, wake, random));
  }
  source.set_wake(-1);
  auto line = [](const char* name, const std::vector<double>& v) {
    std::printf("%-28s n=%zu median %.2f ms  p95 %.2f ms  max %.2f ms\n", name, v.size(), percentile(v, 0.5),
                percentile(v, 0.95), percentile(v, 1.0));
  };
  line("wait to its timeout (before)", timeout_only);
  line("wake descriptor (after)", woken);
  return 0;
}
