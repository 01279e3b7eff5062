/*
 * Wraps libopus behind the OpusFrameEncoder interface. The factory creates and configures the
 * encoder, then hands it over as the sole owner of the library's state; after that, each call
 * turns one 20 ms stereo frame into one packet. Library error codes become texts that begin with
 * the failed step.
 */
#include "vq-audio/opus_encoder.hpp"

#include <opus/opus.h>

namespace vq::audio {

namespace {

std::string opus_failure(const char* step, int code) { return std::string(step) + ": " + opus_strerror(code); }

class LibOpusEncoder final : public OpusFrameEncoder {
 public:
  explicit LibOpusEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
  ~LibOpusEncoder() override { opus_encoder_destroy(encoder_); }
  LibOpusEncoder(const LibOpusEncoder&) = delete;
  LibOpusEncoder& operator=(const LibOpusEncoder&) = delete;

  Result<std::size_t, std::string> encode_opus_frame(std::span<const float> samples,
                                                     std::span<std::uint8_t> output) override {
    // libopus gets only a pointer and a per-channel count, so a shorter span would be read past
    // its end.
    if (samples.size() != kFrameFloats)
      return err("encode: " + std::to_string(samples.size()) + " samples, not " + std::to_string(kFrameFloats));
    // A 4,000-byte buffer is offered as 1,276 bytes, a 500-byte one as 500.
    const auto room = static_cast<opus_int32>(std::min<std::size_t>(output.size(), kMaxOpusPacket));
    const opus_int32 n =
        opus_encode_float(encoder_, samples.data(), static_cast<int>(kFrameSamples), output.data(), room);
    if (n < 0) return err(opus_failure("encode", n));
    return static_cast<std::size_t>(n);
  }

 private:
  OpusEncoder* encoder_;
};

}  // namespace

Result<std::unique_ptr<OpusFrameEncoder>, std::string> make_opus_encoder() {
  int code = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(static_cast<opus_int32>(kSoundRate), 2, OPUS_APPLICATION_AUDIO, &code);
  if (!encoder || code != OPUS_OK) return err(opus_failure("create", code));
  // Ownership is taken before the settings, so an early return below still destroys the encoder.
  auto owned = std::make_unique<LibOpusEncoder>(encoder);
  struct Setting {
    const char* name;
    int code;
  };
  // All four settings are applied while the list is built; the loop then reports the first that
  // failed.
  for (const Setting& s : {Setting{"bitrate", opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64'000))},
                           Setting{"complexity", opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(9))},
                           Setting{"packet loss", opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(0))},
                           Setting{"bandwidth", opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND))}}) {
    if (s.code != OPUS_OK) return err(opus_failure(s.name, s.code));
  }
  return std::unique_ptr<OpusFrameEncoder>(std::move(owned));
}

}  // namespace vq::audio
