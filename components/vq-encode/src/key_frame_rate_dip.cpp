/*
 * Lowers the wrapped encoder's bitrate just ahead of a forced key frame and restores the target
 * when a key unit comes out of poll_output.
 */
#include "vq-encode/key_frame_rate_dip.hpp"

#include "vq-encode/rate_control.hpp"

namespace vq::media {

Result<bool, EncoderError> KeyFrameRateDip::encode_frame(const CapturedFrame& frame,
                                                        bool force_key) {
  if (force_key && !dipped_ && target_ < 3'000'000 &&
      inner_->encoder_info().rate_mode != RateMode::ConstantQp) {
    // A refused dip leaves dipped_ false, so poll_output has nothing to restore.
    if (inner_->set_bitrate(dipped_bitrate(target_))) dipped_ = true;
  }
  return inner_->encode_frame(frame, force_key);
}

Result<std::optional<AccessUnit>, EncoderError> KeyFrameRateDip::poll_output() {
  auto out = inner_->poll_output();
  if (out && out.value() && out.value()->key && dipped_) {
    dipped_ = false;
    auto restored = inner_->set_bitrate(target_);
    if (!restored) return err(std::move(restored).error());
  }
  return out;
}

Result<void, EncoderError> KeyFrameRateDip::set_bitrate(uint32_t bits_per_second) {
  // Kept undipped, so the restore after the key unit uses the newest target.
  target_ = bits_per_second;
  return inner_->set_bitrate(dipped_ ? dipped_bitrate(bits_per_second) : bits_per_second);
}

}  // namespace vq::media
