// Lowers a rate-controlled encoder's bitrate to 30 % while a key frame forced at a low
// target (below 3 Mbit/s) is made, so that the key frame does not flood a slow link.
#pragma once

#include <memory>

#include "vq-encode/encoder.hpp"

namespace vq::media {

class KeyFrameRateDip final : public VideoEncoder {
 public:
  KeyFrameRateDip(std::unique_ptr<VideoEncoder> inner, uint32_t target)
      : inner_(std::move(inner)), target_(target) {}

  const EncoderInfo& encoder_info() const override { return inner_->encoder_info(); }
  std::pair<uint32_t, uint32_t> frame_size() const override { return inner_->frame_size(); }
  Result<bool, EncoderError> encode_frame(const CapturedFrame& frame, bool force_key) override;
  Result<std::optional<AccessUnit>, EncoderError> poll_output() override;
  uint64_t pending_count() const override { return inner_->pending_count(); }
  Result<void, EncoderError> set_bitrate(uint32_t bits_per_second) override;
  bool adapt_quality(Instant now) override { return inner_->adapt_quality(now); }
  QualityState quality_state() const override { return inner_->quality_state(); }
  bool is_av1() const override { return inner_->is_av1(); }

  bool dipped() const { return dipped_; }
  uint32_t target() const { return target_; }

 private:
  std::unique_ptr<VideoEncoder> inner_;
  uint32_t target_;
  bool dipped_ = false;
};

}  // namespace vq::media
