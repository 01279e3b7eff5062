// The video encoder contract the session engine programs against.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq-capture/capture_error.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/frame.hpp"
#include "vq-core/result.hpp"

namespace vq::media {

struct EncoderSettings {
  uint32_t qp_set = 0;  // 1: `qp` holds a starting quantiser for the constant-quantiser tier
  uint32_t qp = 0;
  uint32_t width = 0;   // every frame must have this size
  uint32_t height = 0;
  uint32_t fps = 30;    // nominal frame rate (0 counts as 1 wherever it divides)
  uint32_t bitrate = 0; // bit/s
  // x264: sliced threads a picture is split over (0: the default, h264_default_threads()). Measuring:
  // each access unit carries its picture's PSNR-Y (x264 then compares every picture).
  uint32_t threads = 0;
  bool measure_psnr = false;
};

struct EncoderError {
  enum class Kind : uint8_t {
    NoEncoder,        // no suitable encoder
    FrameSizeChanged, // a frame of another size than the settings (its size in width, height)
    Call,             // an encoder library call failed (`operation`, `code`)
    FrameTransfer,    // moving a frame failed (`transfer`)
    WorkerGone,       // the encoder thread is gone
    StartTimedOut,    // the encoder thread did not finish building its encoder in time
  };
  Kind kind = Kind::Call;
  std::string operation;
  int64_t code = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  CaptureError transfer;

  static EncoderError no_encoder() { return {Kind::NoEncoder, {}, 0, 0, 0, {}}; }
  static EncoderError frame_size_changed(uint32_t w, uint32_t h) {
    return {Kind::FrameSizeChanged, {}, 0, w, h, {}};
  }
  static EncoderError call(std::string op, int64_t status = 0) {
    return {Kind::Call, std::move(op), status, 0, 0, {}};
  }
  static EncoderError worker_gone() { return {Kind::WorkerGone, {}, 0, 0, 0, {}}; }
  static EncoderError start_timed_out() { return {Kind::StartTimedOut, {}, 0, 0, 0, {}}; }

  std::string text() const;
};

// How the encoder's rate is controlled.
enum class RateMode : uint8_t { PeakVbr = 0, Cbr = 1, ConstantQp = 2 };

struct EncoderInfo {
  std::string name;
  // The rate-controlled tier: the encoder follows set_bitrate itself. The constant-quantiser
  // tier (false) is steered by its QP controller.
  bool hardware = false;
  RateMode rate_mode = RateMode::Cbr;
};

// One encoded picture.
struct AccessUnit {
  std::vector<uint8_t> data;  // H.264 Annex-B access unit or AV1 temporal unit
  Instant captured_at{};      // capture time of the newest input frame it covers
  uint32_t width = 0;
  uint32_t height = 0;
  bool key = false;  // H.264: holds an IDR slice; AV1: holds a sequence header
  bool av1 = false;
  double psnr_y = 0;  // dB, only where the settings asked to measure it
};

struct QualityState {
  bool present = false;  // false for encoders without a QP controller
  uint32_t qp = 0;
  bool operator==(const QualityState&) const = default;
};

// Used by one thread at a time.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual const EncoderInfo& encoder_info() const = 0;
  virtual std::pair<uint32_t, uint32_t> frame_size() const = 0;
  // False: no input taken now; offer the frame again later.
  virtual Result<bool, EncoderError> encode_frame(const CapturedFrame& frame, bool force_key) = 0;
  virtual Result<std::optional<AccessUnit>, EncoderError> poll_output() = 0;
  // Frames taken and not yet handed out as units, plus units not yet taken.
  virtual uint64_t pending_count() const = 0;
  virtual Result<void, EncoderError> set_bitrate(uint32_t bits_per_second) = 0;
  virtual bool adapt_quality(Instant now) = 0;
  virtual QualityState quality_state() const = 0;
  virtual bool is_av1() const = 0;
};

// Builds one encoder (on the thread that will use it). Used once.
class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual Result<std::unique_ptr<VideoEncoder>, EncoderError> create_encoder() = 0;
};

}  // namespace vq::media
