// The encoders of this system: H.264 with x264 in two tiers, and AV1 with libaom.
#pragma once

#include <memory>

#include "vq-capture/clock.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-encode/encoder.hpp"

namespace vq::media {

enum class H264Tier : uint8_t {
  RateControlled,  // follows set_bitrate itself (reported as `hardware`, peak-constrained)
  ConstantQp,      // fixed quantiser moved by its QP controller
};

// The factory a stream uses: `av1` 1 gives AV1, anything else H.264 (rate-controlled, or the
// constant-quantiser tier when that cannot be opened), each behind the key-frame dip.
std::unique_ptr<EncoderFactory> make_encoder_factory(const EncoderSettings& settings, uint8_t av1,
                                                     std::shared_ptr<Clock> clock = system_clock());
// The same for a screen capture: its codec choice (set_av1) at the time of the call.
std::unique_ptr<EncoderFactory> encoder_factory(const ScreenCapture& capture,
                                                const EncoderSettings& settings);

// Single encoders without the dip; `settings.bitrate` is raised to 250,000 here.
Result<std::unique_ptr<VideoEncoder>, EncoderError> open_h264_encoder(
    const EncoderSettings& settings, H264Tier tier, std::shared_ptr<Clock> clock);
Result<std::unique_ptr<VideoEncoder>, EncoderError> open_av1_encoder(
    const EncoderSettings& settings, std::shared_ptr<Clock> clock);

// Sliced threads of an H.264 encoder whose settings leave `threads` 0.
uint32_t h264_default_threads();

// x264 asks for transparent huge pages on its frame buffers; where the system grants them on
// request, every 2 MiB block it touches is resident whole, about 10 MB more for an idle 1280x720
// stream, for no speed that can be measured. A program that encodes calls this once before its
// first encoder opens; it applies to the whole process (no part of ours asks for huge pages
// otherwise). False where the kernel refuses, which leaves things as they were.
bool keep_memory_in_small_pages();

// The x264 preset every H.264 stream uses.
inline constexpr const char* kH264Preset = "ultrafast";

}  // namespace vq::media
