// AV1 with libaom in real-time mode: constant bitrate, no look-ahead, key frames only when
// asked, screen-content tools on.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <deque>

#include "vq-encode/bitstream.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-encode/rate_control.hpp"
#include "sample_clock.hpp"
#include "vq-core/usable_cores.hpp"

namespace vq::media {

namespace {


// One input at a time goes through: encode_frame converts and encodes it, collect moves whatever
// came out into outputs_, and poll_output hands those units over in order. Nothing here locks, so
// calls must not overlap.
class Av1Encoder final : public VideoEncoder {
 public:
  // Width and height must be even because 4:2:0 chroma has half the luma size in both directions.
  // If configure fails, the half-built object is destroyed here, which the destructor allows for
  // through open_.
  static Result<std::unique_ptr<Av1Encoder>, EncoderError> open(const EncoderSettings& s,
                                                                std::shared_ptr<Clock> clock) {
    if (s.width == 0 || s.height == 0 || s.width % 2 || s.height % 2)
      return err(EncoderError::call("frame size"));
    auto enc = std::unique_ptr<Av1Encoder>(new Av1Encoder(s, std::move(clock)));
    VQ_TRY(enc->configure());
    return enc;
  }

  ~Av1Encoder() override {
    if (open_) aom_codec_destroy(&codec_);
  }

  const EncoderInfo& encoder_info() const override { return info_; }
  std::pair<uint32_t, uint32_t> frame_size() const override {
    return {settings_.width, settings_.height};
  }

  Result<bool, EncoderError> encode_frame(const CapturedFrame& frame, bool force_key) override {
    if (frame.width != settings_.width || frame.height != settings_.height)
      return err(EncoderError::frame_size_changed(frame.width, frame.height));
    // The conversion below reads through raw pointers without bounds checks, so a missing or short
    // buffer has to be turned away first.
    if (!frame.pixels || frame.pixels->pixels.size() < nv12_size(frame.width, frame.height)) {
      EncoderError e;
      e.kind = EncoderError::Kind::FrameTransfer;
      e.transfer = CaptureError::failed("frame bytes");
      return err(std::move(e));
    }
    const uint32_t w = frame.width, h = frame.height;
    // Both source strides are the width: interleaved chroma has half as many pairs but two bytes
    // in each, so 1920 pixels give 960 pairs, again 1920 bytes. The destination strides come from
    // libaom, which may pad its rows.
    libyuv::NV12ToI420(frame.pixels->luma(), int(w), frame.pixels->chroma(), int(w),
                       image_->planes[0], image_->stride[0], image_->planes[1], image_->stride[1],
                       image_->planes[2], image_->stride[2], int(w), int(h));
    const int64_t pts = samples_.next(frame.captured_at);
    // In ticks of g_timebase, a ten-millionth of a second: 60 fps gives 166,666. A rate of 0
    // counts as 1, which avoids a division by zero.
    const unsigned long duration = 10'000'000UL / std::max<uint32_t>(settings_.fps, 1);
    const aom_codec_err_t rc =
        aom_codec_encode(&codec_, image_.get(), pts, duration, force_key ? AOM_EFLAG_FORCE_KF : 0);
    // A refused frame returns before the push, so pending_count does not include it.
    if (rc != AOM_CODEC_OK) return err(EncoderError::call("aom_codec_encode", rc));
    // Must come before collect: with no lag, the packet for this same frame can already be
    // waiting, and collect looks up its capture time in pending_.
    pending_.push(frame.captured_at, pts, frame.pixels);
    collect();
    return true;
  }

  // An empty optional is a success that means no unit is waiting; it is not an error.
  Result<std::optional<AccessUnit>, EncoderError> poll_output() override {
    if (outputs_.empty()) return std::optional<AccessUnit>();
    AccessUnit unit = std::move(outputs_.front());
    outputs_.pop_front();
    return std::optional<AccessUnit>(std::move(unit));
  }

  uint64_t pending_count() const override { return pending_.size() + outputs_.size(); }

  Result<void, EncoderError> set_bitrate(uint32_t bits_per_second) override {
    const uint32_t b = floor_bitrate(bits_per_second);
    settings_.bitrate = b;
    // Compared in whole kilobits, the unit libaom takes, so a change lost in the division by 1000
    // does not reconfigure the encoder.
    const unsigned kbps = mean_bitrate(b, 1) / 1000;
    if (kbps == config_.rc_target_bitrate) return {};
    // The change is made on a copy, so config_ still describes what the codec runs with when
    // libaom refuses it.
    aom_codec_enc_cfg_t next = config_;
    next.rc_target_bitrate = kbps;
    const aom_codec_err_t rc = aom_codec_enc_config_set(&codec_, &next);
    if (rc != AOM_CODEC_OK) return err(EncoderError::call("set bitrate", rc));
    config_ = next;
    return {};
  }

  bool adapt_quality(Instant) override { return false; }
  QualityState quality_state() const override { return {}; }
  bool is_av1() const override { return true; }

 private:
  struct ImageDeleter {
    void operator()(aom_image_t* img) const { aom_img_free(img); }
  };

  // samples_ starts from clock_, not from the parameter, which has been moved from by then. This
  // relies on clock_ being declared before samples_.
  Av1Encoder(const EncoderSettings& s, std::shared_ptr<Clock> clock)
      : settings_(s), clock_(std::move(clock)), samples_(clock_->now()) {
    settings_.bitrate = floor_bitrate(settings_.bitrate);
    info_.name = "libaom AV1 (real-time)";
    info_.hardware = true;
    info_.rate_mode = RateMode::Cbr;
  }

  // The order matters: libaom's defaults fill the whole structure first, the fields below override
  // them, and the controls need an initialised codec.
  Result<void, EncoderError> configure() {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    if (!iface) return err(EncoderError::no_encoder());
    aom_codec_err_t rc = aom_codec_enc_config_default(iface, &config_, AOM_USAGE_REALTIME);
    if (rc != AOM_CODEC_OK) return err(EncoderError::call("aom_codec_enc_config_default", rc));
    config_.g_w = settings_.width;
    config_.g_h = settings_.height;
    config_.g_timebase = {1, 10'000'000};
    config_.g_threads = std::clamp(core::usable_cores(), 1u, 8u);
    // No frames are held back for look-ahead, which is what lets encode_frame collect the output
    // right after the input.
    config_.g_lag_in_frames = 0;
    config_.g_pass = AOM_RC_ONE_PASS;
    config_.rc_end_usage = AOM_CBR;
    config_.rc_target_bitrate = mean_bitrate(settings_.bitrate, 1) / 1000;
    // These three are milliseconds of data at the target rate, not bytes: a one-second buffer that
    // starts at, and aims for, 600 ms.
    config_.rc_buf_sz = 1000;
    config_.rc_buf_initial_sz = 600;
    config_.rc_buf_optimal_sz = 600;
    config_.rc_undershoot_pct = 50;
    config_.rc_overshoot_pct = 50;
    config_.kf_mode = AOM_KF_DISABLED;
    config_.kf_max_dist = 0x7FFFFFFF;
    rc = aom_codec_enc_init(&codec_, iface, &config_, 0);
    if (rc != AOM_CODEC_OK) return err(EncoderError::call("aom_codec_enc_init", rc));
    // Set directly after the init, so that a failed image allocation further down still gets the
    // codec destroyed.
    open_ = true;
    // Asks for the fastest speed first and settles for 9 if the library rejects 10. The results of
    // the later controls are ignored as well, so a refused one does not stop the start.
    if (aom_codec_control(&codec_, AOME_SET_CPUUSED, 10) != AOM_CODEC_OK)
      (void)aom_codec_control(&codec_, AOME_SET_CPUUSED, 9);
    // The control takes an exponent: width 1920 gives 2, so four columns; 1280 gives 1, so two;
    // 640 gives 0, a single column.
    const int tiles = settings_.width >= 1920 ? 2 : settings_.width >= 960 ? 1 : 0;  // log2
    (void)aom_codec_control(&codec_, AV1E_SET_TILE_COLUMNS, tiles);
    (void)aom_codec_control(&codec_, AV1E_SET_ROW_MT, 1);
    (void)aom_codec_control(&codec_, AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN);
    (void)aom_codec_control(&codec_, AV1E_SET_COLOR_PRIMARIES, AOM_CICP_CP_BT_709);
    (void)aom_codec_control(&codec_, AV1E_SET_TRANSFER_CHARACTERISTICS, AOM_CICP_TC_BT_709);
    (void)aom_codec_control(&codec_, AV1E_SET_MATRIX_COEFFICIENTS, AOM_CICP_MC_BT_709);
    (void)aom_codec_control(&codec_, AV1E_SET_COLOR_RANGE, AOM_CR_STUDIO_RANGE);
    // Allocated once and overwritten by every encode_frame; its size matches because frames of
    // another size are rejected there.
    image_.reset(aom_img_alloc(nullptr, AOM_IMG_FMT_I420, settings_.width, settings_.height, 32));
    if (!image_) return err(EncoderError::call("aom_img_alloc"));
    return {};
  }

  // Gathers what the encoder produced for the last input into one temporal unit.
  void collect() {
    // The iterator has to start as null, and the loop runs until libaom returns null, so no packet
    // is left behind.
    aom_codec_iter_t iter = nullptr;
    std::vector<uint8_t> data;
    int64_t pts = 0;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
      // Copied, because the packet memory belongs to libaom and is only good until the next call
      // on the codec.
      data.insert(data.end(), bytes, bytes + pkt->data.frame.sz);
      pts = pkt->data.frame.pts;
    }
    // No bytes means no unit; the input's entry then stays in pending_ and still counts in
    // pending_count.
    if (data.empty()) return;
    AccessUnit unit;
    unit.captured_at = pending_.take_up_to(pts, clock_->now());
    // Read from data before it is moved into the unit below.
    unit.key = av1_has_sequence_header(data);
    unit.av1 = true;
    unit.width = settings_.width;
    unit.height = settings_.height;
    unit.data = std::move(data);
    outputs_.push_back(std::move(unit));
  }

  EncoderSettings settings_;
  std::shared_ptr<Clock> clock_;
  SampleClock samples_;
  EncoderInfo info_;
  aom_codec_ctx_t codec_{};
  aom_codec_enc_cfg_t config_{};
  bool open_ = false;
  std::unique_ptr<aom_image_t, ImageDeleter> image_;
  PendingInputs pending_;
  std::deque<AccessUnit> outputs_;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>, EncoderError> open_av1_encoder(
    const EncoderSettings& settings, std::shared_ptr<Clock> clock) {
  auto enc = Av1Encoder::open(settings, std::move(clock));
  if (!enc) return err(std::move(enc).error());
  std::unique_ptr<VideoEncoder> out = std::move(enc).value();
  return out;
}

}  // namespace vq::media
