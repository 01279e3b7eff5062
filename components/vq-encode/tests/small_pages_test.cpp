// The encoder's frame buffers in small pages: x264 asks for huge pages on them, which makes every
// 2 MiB block it touches resident whole where the system grants them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vq-encode/encoders.hpp"

namespace vq::media {
namespace {

long anon_huge_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "AnonHugePages:") {
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// In a child of its own (the setting lasts for the process): opens a 1280x720 encoder, encodes a
// few moving pictures and gives back the anonymous memory held in huge pages, in kB.
long huge_pages_after_encoding(bool small_pages) {
  int fds[2];
  if (::pipe(fds) != 0) return -2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    long kb = -3;
    if (!small_pages || keep_memory_in_small_pages()) {
      auto clock = std::make_shared<ManualClock>();
      auto made = open_h264_encoder(EncoderSettings{0, 0, 1280, 720, 30, 2'000'000},
                                    H264Tier::RateControlled, clock);
      if (made) {
        auto& enc = *made.value();
        for (int t = 0; t < 8; ++t) {
          auto px = std::make_shared<CpuFrame>();
          px->width = 1280;
          px->height = 720;
          px->pixels.assign(nv12_size(1280, 720), uint8_t(16 + t * 20));
          (void)enc.encode_frame(CapturedFrame{px, clock->now(), 1280, 720}, t == 0);
          (void)enc.poll_output();
        }
        kb = anon_huge_kb();
      }
    }
    (void)!::write(fds[1], &kb, sizeof kb);
    ::_exit(0);
  }
  ::close(fds[1]);
  long kb = -4;
  if (::read(fds[0], &kb, sizeof kb) != sizeof kb) kb = -5;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return kb;
}

TEST(EncoderMemory, FrameBuffersStayInSmallPagesOnceAsked) {
  const long without = huge_pages_after_encoding(false);
  const long with = huge_pages_after_encoding(true);
  ASSERT_GE(without, 0);
  // Without the setting x264's buffers take huge pages wherever the system grants them on
  // request (here: /sys/kernel/mm/transparent_hugepage/enabled); with it, none.
  RecordProperty("anon_huge_kb_without", std::to_string(without));
  EXPECT_EQ(with, 0);
}

}  // namespace
}  // namespace vq::media
