// Per-frame timestamps of the main picture for the latency bench: when the frame came out of the
// capture, when it went to the encoder and came back, and when it went to the transport. Written
// as one JSON line a frame to the file VQ_FRAME_TRACE names; without it nothing is recorded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "vq-capture/clock.hpp"

namespace vq::engine {

class FrameTrace {
 public:
  // The trace of this process, or none when VQ_FRAME_TRACE is unset or cannot be opened.
  static std::unique_ptr<FrameTrace> from_environment();
  explicit FrameTrace(std::FILE* out);
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  // The capture call that returned a new frame: when it was made and when it returned.
  void captured(media::Instant called, media::Instant returned);
  // The last frame the encoder accepted: the call's start and end.
  void fed(media::Instant before, media::Instant after);
  // One access unit handed to the transport, with the picture's width.
  void sent(media::Instant captured_at, media::Instant now, std::size_t bytes, bool key, std::uint32_t width);

 private:
  double wall_ms(media::Instant at) const;

  std::FILE* out_;
  media::Instant steady_base_;
  double wall_base_ms_ = 0;
  std::optional<media::Instant> called_, returned_, fed_, encoded_;
};

}  // namespace vq::engine
