/*
 * Collects the times of a frame's way through capture and encoder and writes them as a JSON line
 * when the frame is sent. captured and fed only overwrite the latest times, and sent reads them,
 * so the calls must come in that order for a line to describe its own frame. Probed colours are
 * the exception: they wait in a short queue and are matched by capture time. Nothing here takes a
 * lock, so calls on one trace must not overlap.
 */
#include "frame_trace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace vq::engine {

namespace {

// Bounds the queue of probed colours: a frame sent after 32 newer ones were probed has no probe in
// its line.
constexpr std::size_t kProbesKept = 32;

// The colour of the 2x2 block at the point, from the NV12 pixels (BT.709, limited range, as the
// capture converts).
std::array<int, 3> colour_at(const media::CpuFrame& f, double fx, double fy) {
  // Scaling by size - 2 keeps the block's second row and column inside the picture, and clearing
  // the low bit aligns it with a chroma pair. For 0.5 and a size of 1920 this gives 959, then 958.
  // A size below 2 would wrap around, so captured refuses it.
  const auto even = [](double v, std::uint32_t size) {
    const auto at = static_cast<std::uint32_t>(std::clamp(v, 0.0, 1.0) * (size - 2));
    return at & ~1u;
  };
  const std::uint32_t x = even(fx, f.width), y = even(fy, f.height);
  const std::uint8_t* l = f.luma() + std::size_t(y) * f.width + x;
  const double luma = (l[0] + l[1] + l[f.width] + l[f.width + 1]) / 4.0;
  // A chroma row covers two luma rows and holds U and V interleaved, one pair for two pixels. It
  // is therefore as many bytes long as a luma row, and the even x points at the U byte.
  const std::uint8_t* c = f.chroma() + std::size_t(y / 2) * f.width + x;
  // Widens limited range to full range: luma 16 becomes 0 and 235 becomes 255, while chroma is
  // centred on 128.
  const double yy = (luma - 16) * 255.0 / 219.0, u = (c[0] - 128) * 255.0 / 224.0, v = (c[1] - 128) * 255.0 / 224.0;
  constexpr double kr = 0.2126, kb = 0.0722;
  const double r = yy + 2 * (1 - kr) * v, b = yy + 2 * (1 - kb) * u;
  // Green is what remains of the luma once the weighted red and blue are taken out. For luma 235
  // and neutral chroma all three come to 255.
  const double g = (yy - kr * r - kb * b) / (1 - kr - kb);
  const auto byte = [](double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 255.0))); };
  return {byte(r), byte(g), byte(b)};
}

}  // namespace

std::unique_ptr<FrameTrace> FrameTrace::from_environment() {
  const char* path = std::getenv("VQ_FRAME_TRACE");
  if (!path || !*path) return nullptr;
  std::FILE* out = std::fopen(path, "w");
  if (!out) return nullptr;
  std::optional<std::pair<double, double>> probe;
  if (const char* at = std::getenv("VQ_FRAME_TRACE_PROBE")) {
    double x = 0, y = 0;
    // A probe that does not parse as two numbers is ignored, and the trace still runs without
    // colours.
    if (std::sscanf(at, "%lf,%lf", &x, &y) == 2) probe = std::make_pair(x, y);
  }
  return std::make_unique<FrameTrace>(out, probe);
}

// Takes ownership of the open file, which must not be null. Both clocks are read together here so
// that wall_ms can turn steady times into wall times: an instant 16.7 ms after the base is the
// wall base plus 16.7, even if the system clock is set in between.
FrameTrace::FrameTrace(std::FILE* out, std::optional<std::pair<double, double>> probe)
    : out_(out),
      probe_(probe),
      steady_base_(std::chrono::steady_clock::now()),
      wall_base_ms_(std::chrono::duration<double, std::milli>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()) {}

FrameTrace::~FrameTrace() { std::fclose(out_); }

double FrameTrace::wall_ms(media::Instant at) const {
  return wall_base_ms_ + std::chrono::duration<double, std::milli>(at - steady_base_).count();
}

void FrameTrace::captured(media::Instant called, media::Instant returned, const media::CapturedFrame& frame) {
  called_ = called;
  returned_ = returned;
  capture_work_ = frame.capture_work;
  const auto* pixels = frame.pixels.get();
  // The times above are kept even when the frame has no pixels to probe.
  if (!probe_ || !pixels || pixels->width < 2 || pixels->height < 2) return;
  probed_.emplace_back(frame.captured_at, colour_at(*pixels, probe_->first, probe_->second));
  if (probed_.size() > kProbesKept) probed_.pop_front();
}

void FrameTrace::fed(media::Instant before, media::Instant after) {
  fed_ = before;
  encoded_ = after;
}

// The reason goes into the JSON unescaped, so it must hold no quotes or backslashes. Without a
// work figure the field is left out.
void FrameTrace::step(const char* why, media::Instant now, unsigned level, std::optional<media::Duration> work,
                      std::uint32_t target) {
  std::fprintf(out_, "{\"step\":\"%s\",\"at\":%.3f,\"level\":%u", why, wall_ms(now), level);
  if (work) std::fprintf(out_, ",\"work_ms\":%.1f", std::chrono::duration<double, std::milli>(*work).count());
  std::fprintf(out_, ",\"target\":%u}\n", target);
  std::fflush(out_);
}

void FrameTrace::sent(media::Instant captured_at, media::Instant now, std::size_t bytes, bool key,
                      std::uint32_t width, const Bounds& bounds) {
  // Each optional field brings its own leading comma and is skipped when its time is unset, so the
  // line stays valid JSON.
  auto field = [&](const char* name, const std::optional<media::Instant>& at) {
    if (at) std::fprintf(out_, ",\"%s\":%.3f", name, wall_ms(*at));
  };
  std::fprintf(out_, "{\"captured\":%.3f", wall_ms(captured_at));
  // The capture call belongs to this frame only when the frame is the one it returned.
  if (returned_ && *returned_ >= captured_at) {
    field("capture_called", called_);
    field("capture_returned", returned_);
    std::fprintf(out_, ",\"capture_work\":%.3f", std::chrono::duration<double, std::milli>(capture_work_).count());
  }
  field("fed", fed_);
  field("encoded", encoded_);
  // A re-sent still picture has no capture of its own, so no probe.
  const auto probed = std::find_if(probed_.begin(), probed_.end(), [&](const auto& p) { return p.first == captured_at; });
  if (probed != probed_.end())
    std::fprintf(out_, ",\"probe\":[%d,%d,%d]", probed->second[0], probed->second[1], probed->second[2]);
  std::fprintf(out_, ",\"sent\":%.3f,\"bytes\":%zu,\"key\":%s,\"width\":%u,\"target\":%u,\"fps_ceiling\":%u", wall_ms(now),
               bytes, key ? "true" : "false", width, bounds.target, bounds.fps_ceiling);
  if (bounds.work)
    std::fprintf(out_, ",\"work_ms\":%.1f", std::chrono::duration<double, std::milli>(*bounds.work).count());
  std::fputs("}\n", out_);
  // Flushed line by line, so that a reader sees each frame at once and little is lost if the
  // process dies.
  std::fflush(out_);
}

}  // namespace vq::engine
