/*
 * Builds factories that hold settings and a clock until create_encoder is called, which opens an
 * AV1 or H.264 encoder and wraps it in KeyFrameRateDip.
 */
#include "vq-encode/encoders.hpp"
#include "vq-encode/key_frame_rate_dip.hpp"

namespace vq::media {

namespace {

class Factory final : public EncoderFactory {
 public:
  Factory(const EncoderSettings& settings, uint8_t av1, std::shared_ptr<Clock> clock)
      : settings_(settings), av1_(av1), clock_(std::move(clock)) {}

  Result<std::unique_ptr<VideoEncoder>, EncoderError> create_encoder() override {
    // Exactly 1 selects AV1; 0 and other values mean H.264.
    auto inner = av1_ == 1 ? open_av1_encoder(settings_, clock_)
                           : open_h264_encoder(settings_, H264Tier::RateControlled, clock_);
    // Only a failed call in the rate-controlled H.264 tier earns a second try, at constant QP.
    // Other error kinds, and every AV1 error, go back to the caller unchanged.
    if (!inner && av1_ != 1 && inner.error().kind == EncoderError::Kind::Call)
      inner = open_h264_encoder(settings_, H264Tier::ConstantQp, clock_);
    if (!inner) return err(std::move(inner).error());
    std::unique_ptr<VideoEncoder> wrapped =
        std::make_unique<KeyFrameRateDip>(std::move(inner).value(), settings_.bitrate);
    return wrapped;
  }

 private:
  EncoderSettings settings_;
  uint8_t av1_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::unique_ptr<EncoderFactory> make_encoder_factory(const EncoderSettings& settings, uint8_t av1,
                                                     std::shared_ptr<Clock> clock) {
  return std::make_unique<Factory>(settings, av1, std::move(clock));
}

std::unique_ptr<EncoderFactory> encoder_factory(const ScreenCapture& capture,
                                                const EncoderSettings& settings) {
  return make_encoder_factory(settings, capture.av1());
}

}  // namespace vq::media
