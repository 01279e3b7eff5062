// Per-frame timestamps of the main picture for the latency bench: when the frame came out of the
// capture (and the capture's own work on it: reading and converting), when it went to the encoder and came back, and when it went to the transport. Written
// as one JSON line a frame to the file VQ_FRAME_TRACE names; without it nothing is recorded.
// With VQ_FRAME_TRACE_PROBE="X,Y" (fractions of the picture's width and height) a frame's line
// also gives the colour of the captured picture at that point ("probe":[R,G,B], from its NV12
// pixels), so that the bench can tell which frame shows a change.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vq-capture/clock.hpp"
#include "vq-capture/frame.hpp"

namespace vq::engine {

class FrameTrace {
 public:
  // The trace of this process, or none when VQ_FRAME_TRACE is unset or cannot be opened.
  static std::unique_ptr<FrameTrace> from_environment();
  explicit FrameTrace(std::FILE* out, std::optional<std::pair<double, double>> probe = std::nullopt);
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  // The capture call that returned a new frame: when it was made and when it returned.
  void captured(media::Instant called, media::Instant returned, const media::CapturedFrame& frame);
  // The last frame the encoder accepted: the call's start and end.
  void fed(media::Instant before, media::Instant after);
  // One access unit handed to the transport, with the picture's width.
  // What the picture was held to when the unit was sent: its bit rate, the typical frame's work
  // (capture and encoding) of the last second and the frame-rate ceiling that work allows.
  struct Bounds {
    std::uint32_t target = 0;
    std::optional<media::Duration> work;
    std::uint32_t fps_ceiling = 0;
  };
  void sent(media::Instant captured_at, media::Instant now, std::size_t bytes, bool key, std::uint32_t width,
            const Bounds& bounds);
  // The picture's size was asked to change, and why ("work", "overload", "bit rate" or "larger"):
  // a line of its own, {"step":...,"at":...,"level":...,"work_ms":...,"target":...}.
  void step(const char* why, media::Instant now, unsigned level, std::optional<media::Duration> work,
            std::uint32_t target);

 private:
  double wall_ms(media::Instant at) const;

  std::FILE* out_;
  std::optional<std::pair<double, double>> probe_;
  // The probed colour of the last frames captured, by capture time, until they are sent.
  std::deque<std::pair<media::Instant, std::array<int, 3>>> probed_;
  media::Instant steady_base_;
  double wall_base_ms_ = 0;
  std::optional<media::Instant> called_, returned_, fed_, encoded_;
  media::Duration capture_work_{};  // of the frame the capture call returned
};

}  // namespace vq::engine
