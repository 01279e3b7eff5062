// The Opus encoder of the computer's sound: 48 kHz stereo, 20 ms a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vq-core/result.hpp"

namespace vq::audio {

inline constexpr std::uint32_t kSoundRate = 48'000;
inline constexpr std::size_t kFrameSamples = 960;                 // per channel, 20 ms
inline constexpr std::size_t kFrameFloats = kFrameSamples * 2;    // interleaved stereo
inline constexpr std::size_t kMaxOpusPacket = 1'276;              // the largest packet of one frame

class OpusFrameEncoder {
 public:
  virtual ~OpusFrameEncoder() = default;
  // Encodes exactly kFrameFloats interleaved floats into `output`; the number of bytes written.
  virtual Result<std::size_t, std::string> encode_opus_frame(std::span<const float> samples,
                                                             std::span<std::uint8_t> output) = 0;
};

// 48 kHz, 2 channels, the general audio application, 64 kbit/s, complexity 9, no expected
// loss, up to full band.
Result<std::unique_ptr<OpusFrameEncoder>, std::string> make_opus_encoder();

}  // namespace vq::audio
