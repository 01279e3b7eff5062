#include "frame_trace.hpp"

#include <chrono>
#include <cstdlib>

namespace vq::engine {

std::unique_ptr<FrameTrace> FrameTrace::from_environment() {
  const char* path = std::getenv("VQ_FRAME_TRACE");
  if (!path || !*path) return nullptr;
  std::FILE* out = std::fopen(path, "w");
  if (!out) return nullptr;
  return std::make_unique<FrameTrace>(out);
}

FrameTrace::FrameTrace(std::FILE* out)
    : out_(out),
      steady_base_(std::chrono::steady_clock::now()),
      wall_base_ms_(std::chrono::duration<double, std::milli>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()) {}

FrameTrace::~FrameTrace() { std::fclose(out_); }

double FrameTrace::wall_ms(media::Instant at) const {
  return wall_base_ms_ + std::chrono::duration<double, std::milli>(at - steady_base_).count();
}

void FrameTrace::captured(media::Instant called, media::Instant returned) {
  called_ = called;
  returned_ = returned;
}

void FrameTrace::fed(media::Instant before, media::Instant after) {
  fed_ = before;
  encoded_ = after;
}

void FrameTrace::sent(media::Instant captured_at, media::Instant now, std::size_t bytes, bool key,
                      std::uint32_t width) {
  auto field = [&](const char* name, const std::optional<media::Instant>& at) {
    if (at) std::fprintf(out_, ",\"%s\":%.3f", name, wall_ms(*at));
  };
  std::fprintf(out_, "{\"captured\":%.3f", wall_ms(captured_at));
  // The capture call belongs to this frame only when the frame is the one it returned.
  if (returned_ && *returned_ >= captured_at) {
    field("capture_called", called_);
    field("capture_returned", returned_);
  }
  field("fed", fed_);
  field("encoded", encoded_);
  std::fprintf(out_, ",\"sent\":%.3f,\"bytes\":%zu,\"key\":%s,\"width\":%u}\n", wall_ms(now), bytes,
               key ? "true" : "false", width);
  std::fflush(out_);
}

}  // namespace vq::engine
