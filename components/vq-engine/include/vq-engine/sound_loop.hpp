// The body of "vq-sound": while the session is on and someone listens, the computer's sound is
// captured, brought to 48 kHz stereo, cut into 20 ms frames, Opus-encoded and handed to the
// transport with its place on a 48 kHz timeline for every participant that listens.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vq-audio/audio_source.hpp"
#include "vq-audio/opus_encoder.hpp"
#include "vq-capture/clock.hpp"
#include "vq-engine/session_host.hpp"

namespace vq::engine {

// The sound thread's part of the session's shared record.
struct SoundCounters {
  std::atomic<bool> active{false};  // a capture is open
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> failures{0};
};

// One Opus packet and its place: `position` samples at 48 kHz after `timeline_start`.
struct AudioFrame {
  std::vector<std::uint8_t> packet;
  media::Instant timeline_start{};
  std::uint64_t position = 0;
};

// Where frames go; never waits, and a failed send is dropped.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void send_audio_frame(const AudioFrame& frame, const std::vector<ParticipantId>& listeners) = 0;
};

using OpusEncoderMaker = std::function<Result<std::unique_ptr<audio::OpusFrameEncoder>, std::string>()>;

// Device samples as stereo pairs at 48 kHz. Linear interpolation whose position, fraction and
// last pair carry over from one batch to the next, so that nothing is lost or repeated at batch
// borders; a change of rate starts it over.
class SoundResampler {
 public:
  // Appends the converted samples to `out` (interleaved stereo).
  void convert(const audio::Samples& in, std::vector<float>& out);

 private:
  struct State {
    std::uint32_t rate = 0;
    std::uint64_t position = 0;
    double fraction = 0.0;
    float previous[2] = {0.0f, 0.0f};
  };
  std::optional<State> state_;
};

// Stereo pairs of interleaved samples: mono doubled, the first two channels of more, a trailing
// partial frame dropped.
std::vector<float> stereo_pairs(std::span<const float> samples, std::uint32_t channels);

class SoundLoop {
 public:
  struct Deps {
    SessionHost& host;
    audio::AudioSourceFactory& sources;
    OpusEncoderMaker encoders;
    AudioSink& sink;
    SoundCounters& counters;
    media::Clock& clock;
  };
  explicit SoundLoop(Deps deps);
  ~SoundLoop();
  SoundLoop(const SoundLoop&) = delete;
  SoundLoop& operator=(const SoundLoop&) = delete;

  // One round: close when nobody listens, open when the retry time allows, or capture, encode
  // and send what came in. Sleeps on the clock when there is nothing to do.
  void round();
  // Closes the capture, if open.
  void close();
  bool capture_open() const { return capture_.has_value(); }

 private:
  struct Capture {
    std::unique_ptr<audio::AudioSource> source;
    std::unique_ptr<audio::OpusFrameEncoder> encoder;
    SoundResampler resampler;
    std::vector<float> pending;
    std::optional<std::pair<media::Instant, std::uint64_t>> timeline;  // start, next position
  };
  void fail();
  bool nobody_listens(std::vector<ParticipantId>& listeners);
  void send(std::vector<std::vector<std::uint8_t>> packets);

  Deps d_;
  std::optional<Capture> capture_;
  std::optional<media::Instant> retry_at_;
};

// Rounds until `stop` is set; then the capture is closed.
void run_sound_loop(SoundLoop& loop, const std::atomic<bool>& stop);

}  // namespace vq::engine
