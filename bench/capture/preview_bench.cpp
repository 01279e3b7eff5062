// Time and memory of one display preview (the longer side scaled to 320) of a 3840x2160 private
// Xvfb: the preview source as built (the display read in bands of rows, each scaled) against the
// earlier way in the same run (the whole display read with one GetImage, then scaled). Each way
// runs in a child process of its own, so its peak resident size is its own.
//
// Usage: vq-capture-preview-bench [previews per way, default 20]
#include <libyuv/scale_argb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vq-capture/thumbnail.hpp"
#include "xvfb.hpp"

using namespace vq::media;
using Steady = std::chrono::steady_clock;
using vq::media::testing::Xvfb;

namespace {

constexpr uint32_t kW = 3840, kH = 2160, kSide = 320;

struct Unlocked final : SessionLock {
  LockState lock_state() override { return LockState::Unlocked; }
};

long max_rss_kb() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

// The earlier way: one GetImage of the whole display, then the box filter.
bool whole_then_scaled(xcb_connection_t* c, xcb_window_t root, std::vector<uint8_t>& out) {
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, kW, kH, ~0u), nullptr);
  if (!r) return false;
  std::vector<uint8_t> full(xcb_get_image_data(r), xcb_get_image_data(r) + size_t(kW) * kH * 4);
  std::free(r);
  const uint32_t th = kH * kSide / kW;
  out.resize(size_t(kSide) * th * 4);
  return libyuv::ARGBScale(full.data(), int(kW * 4), int(kW), int(kH), out.data(), int(kSide * 4), int(kSide),
                           int(th), libyuv::kFilterBox) == 0;
}

void run(const std::string& display, bool banded, int count) {
  const long rss_before = max_rss_kb();
  std::vector<double> ms;
  if (banded) {
    auto source = x11_thumbnail_factory(display, [] { return std::make_unique<Unlocked>(); })->make_thumbnail_source();
    for (int i = 0; i < count; ++i) {
      const auto t0 = Steady::now();
      if (!source->grab_thumbnail(DisplayInfo{1, 0, 0, kW, kH, true}, kSide)) std::exit(1);
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
  } else {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Steady::now();
      if (!whole_then_scaled(c, root, out)) std::exit(1);
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    xcb_disconnect(c);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s n=%d median %.1f ms  p95 %.1f ms  peak RSS +%.1f MB (%.1f MB)\n",
              banded ? "bands of rows (as built)" : "whole display, then scaled (before)", count,
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(0.95 * double(ms.size() - 1) + 0.5))],
              double(max_rss_kb() - rss_before) / 1024.0, double(max_rss_kb()) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  Xvfb server(kW, kH);
  if (server.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  for (bool banded : {false, true, false, true}) {
    const pid_t child = fork();
    if (child == 0) {
      run(server.name(), banded, count);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
