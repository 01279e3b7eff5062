// What the sound thread needs of the computer's sound: a source that hands out what the default
// playback device plays, and a factory that opens one. Each source belongs to the one thread
// that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::audio {

// Interleaved 32-bit float samples as the device delivered them.
struct Samples {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;  // Hz
};
// The wait passed without data.
struct Nothing {};
// The source cannot go on; the text names the failed step.
struct CaptureError {
  std::string text;
};
using Captured = std::variant<Samples, Nothing, CaptureError>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Waits at most `timeout` for sound; whatever came in by then is returned at once.
  virtual Captured capture_audio(std::chrono::milliseconds timeout) = 0;
};

class AudioSourceFactory {
 public:
  virtual ~AudioSourceFactory() = default;
  virtual Result<std::unique_ptr<AudioSource>, std::string> make_audio_source() = 0;
};

}  // namespace vq::audio
