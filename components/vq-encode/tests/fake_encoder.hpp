// A scripted VideoEncoder for the tests of the code around encoders.
#pragma once

#include <deque>
#include <vector>

#include "vq-encode/encoder.hpp"

namespace vq::media::testing {

// The two per-frame lists grow together, so the same index in both is the same frame; refused or
// failed frames leave no entry.
struct FakeEncoderLog {
  std::vector<bool> encoded_force;  // force_key of each frame taken
  std::vector<Duration> link_waits; // the link_wait of each frame taken
  std::vector<uint32_t> bitrates;   // set_bitrate calls
};

class FakeEncoder : public VideoEncoder {
 public:
  // The log is borrowed, so it must outlive the encoder; null turns recording off.
  explicit FakeEncoder(FakeEncoderLog* log = nullptr, RateMode mode = RateMode::PeakVbr)
      : log_(log) {
    info_.name = "fake";
    info_.hardware = true;
    info_.rate_mode = mode;
  }

  // Script.
  bool accept = true;
  // Stays in force for each call until the test resets it, and wins over `accept`.
  std::optional<EncoderError> encode_error;
  std::optional<EncoderError> bitrate_error;
  // Handed out front first, one per poll, whether or not a frame was encoded; an entry may also be
  // an error or an empty result.
  std::deque<Result<std::optional<AccessUnit>, EncoderError>> outputs;
  uint64_t pending = 0;
  QualityState quality;

  const EncoderInfo& encoder_info() const override { return info_; }
  std::pair<uint32_t, uint32_t> frame_size() const override { return {64, 32}; }
  Result<bool, EncoderError> encode_frame(const CapturedFrame& frame, bool force_key) override {
    if (encode_error) return err(*encode_error);
    if (!accept) return false;
    if (log_) {
      log_->encoded_force.push_back(force_key);
      log_->link_waits.push_back(frame.link_wait);
    }
    // Polling does not lower this count, so a test that needs it to fall sets `pending` itself.
    ++pending;
    return true;
  }
  Result<std::optional<AccessUnit>, EncoderError> poll_output() override {
    if (outputs.empty()) return std::optional<AccessUnit>();
    auto out = std::move(outputs.front());
    outputs.pop_front();
    return out;
  }
  uint64_t pending_count() const override { return pending; }
  Result<void, EncoderError> set_bitrate(uint32_t b) override {
    // Logged before the error check, so a failing call is recorded too.
    if (log_) log_->bitrates.push_back(b);
    if (bitrate_error) return err(*bitrate_error);
    return {};
  }
  bool adapt_quality(Instant) override { return quality.present; }
  QualityState quality_state() const override { return quality; }
  bool is_av1() const override { return false; }

 private:
  FakeEncoderLog* log_;
  EncoderInfo info_;
};

// The payload is filler for code that looks at size and key flag; it is no decodable stream.
inline AccessUnit unit(size_t size, bool key) {
  AccessUnit u;
  u.data.assign(size, 0xAB);
  u.key = key;
  return u;
}

}  // namespace vq::media::testing
