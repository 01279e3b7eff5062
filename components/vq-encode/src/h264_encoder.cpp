// H.264 with x264: constrained baseline, Annex-B, parameter sets before every IDR picture,
// no scene-cut key frames and an endless GOP (key frames only when asked), no frame delay.
#include <cstdint>
// x264.h needs the fixed-width integer types first.
#include <x264.h>

#include <sys/prctl.h>

#include <algorithm>
#include <cstdarg>
#include <deque>

#include "vq-encode/bitstream.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-encode/rate_control.hpp"
#include "sample_clock.hpp"
#include "vq-core/usable_cores.hpp"

namespace vq::media {

namespace {


struct X264Deleter {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};
using X264Handle = std::unique_ptr<x264_t, X264Deleter>;

int kbps(uint32_t bits) { return int(std::max<uint32_t>(bits / 1000, 1)); }

// Rate fields of the rate-controlled tier for a mean bitrate (the target times the frame's
// multiplier): peak equal to the mean, and a buffer of half a second of the target, never less
// than one frame at the mean. The buffer does not follow the multiplier: x264 keeps what its
// buffer holds across a change, so a buffer grown for a long interval started nearly empty (and
// the picture coarse) and one shrunk for a short interval lost what it held, and frames at uneven
// intervals gave well under the target (0.6-0.8 of it in the second after a fall).
void set_rate(x264_param_t& p, uint32_t bitrate, uint32_t target) {
  p.rc.i_bitrate = kbps(bitrate);
  p.rc.i_vbv_max_bitrate = kbps(bitrate);
  const int one_frame = kbps(bitrate) / int(std::max<uint32_t>(p.i_fps_num, 1)) + 1;
  p.rc.i_vbv_buffer_size = std::max(kbps(target) / 2, one_frame);
}

Result<x264_param_t, EncoderError> make_params(const EncoderSettings& s, H264Tier tier,
                                               uint32_t qp) {
  x264_param_t p;
  if (x264_param_default_preset(&p, kH264Preset, "zerolatency") < 0)
    return err(EncoderError::call("x264_param_default_preset"));
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = int(s.threads ? std::min<uint32_t>(s.threads, 64) : h264_default_threads());
  if (s.measure_psnr) {
    // x264 measures only at its informational log level; its messages are dropped.
    p.analyse.b_psnr = 1;
    p.i_log_level = X264_LOG_INFO;
    p.pf_log = [](void*, int, const char*, va_list) {};
  }
  p.i_width = int(s.width);
  p.i_height = int(s.height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = std::max<uint32_t>(s.fps, 1);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;
  p.b_vfr_input = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  if (tier == H264Tier::RateControlled) {
    p.rc.i_rc_method = X264_RC_ABR;
    set_rate(p, s.bitrate, s.bitrate);
  } else {
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = int(qp);
  }
  if (x264_param_apply_profile(&p, "baseline") < 0)
    return err(EncoderError::call("x264_param_apply_profile"));
  return p;
}

class H264Encoder final : public VideoEncoder {
 public:
  static Result<std::unique_ptr<H264Encoder>, EncoderError> open(const EncoderSettings& settings,
                                                                 H264Tier tier, uint32_t qp,
                                                                 std::shared_ptr<Clock> clock) {
    auto enc = std::unique_ptr<H264Encoder>(new H264Encoder(settings, tier, std::move(clock)));
    VQ_TRY(enc->configure(qp));
    if (tier == H264Tier::ConstantQp)
      enc->qp_control_.emplace(qp, std::max<uint32_t>(enc->settings_.bitrate, 1),
                               std::max<uint32_t>(enc->settings_.fps, 1), enc->started_at_);
    return enc;
  }

  const EncoderInfo& encoder_info() const override { return info_; }
  std::pair<uint32_t, uint32_t> frame_size() const override {
    return {settings_.width, settings_.height};
  }

  Result<bool, EncoderError> encode_frame(const CapturedFrame& frame, bool force_key) override {
    if (frame.width != settings_.width || frame.height != settings_.height)
      return err(EncoderError::frame_size_changed(frame.width, frame.height));
    const Instant now = clock_->now();
    if (qp_control_) {
      qp_control_->adjust_qp(now);
      if (qp_control_->change_pending()) {
        qp_control_->clear_pending();
        const uint32_t qp = qp_control_->pending_qp();
        qp_control_->start_over(qp);
        VQ_TRY(configure(qp));
      }
    }
    if (!frame.pixels || frame.pixels->width != frame.width ||
        frame.pixels->height != frame.height ||
        frame.pixels->pixels.size() < nv12_size(frame.width, frame.height)) {
      EncoderError e;
      e.kind = EncoderError::Kind::FrameTransfer;
      e.transfer = CaptureError::failed("frame bytes");
      return err(std::move(e));
    }
    if (gap_) {
      // Of the link's wait, what came before this frame was captured: newer frames took the
      // place of the waiting one, and the link, not the screen, set the frame rate. What the frame
      // itself waited since its capture is its own interval of the screen: taken off as well
      // (every frame after a fall waits part of its interval), it cost the encoder a quarter to
      // a half of its target.
      const Duration age = now > frame.captured_at ? now - frame.captured_at : Duration::zero();
      const Duration before_capture = frame.link_wait > age ? frame.link_wait - age : Duration::zero();
      multiplier_ = gap_->multiplier(now, force_key, before_capture);
      (void)apply_mean_bitrate();
    }
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.plane[0] = frame.pixels->luma();
    pic.img.i_stride[0] = int(frame.width);
    pic.img.plane[1] = frame.pixels->chroma();
    pic.img.i_stride[1] = int(frame.width);
    pic.i_pts = samples_.next(frame.captured_at);
    pic.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(handle_.get(), &nals, &count, &pic, &out);
    if (bytes < 0) return err(EncoderError::call("x264_encoder_encode", bytes));
    pending_.push(frame.captured_at, pic.i_pts, frame.pixels);
    if (bytes > 0 && count > 0) emit(nals[0].p_payload, size_t(bytes), out);
    return true;
  }

  Result<std::optional<AccessUnit>, EncoderError> poll_output() override {
    if (outputs_.empty()) return std::optional<AccessUnit>();
    AccessUnit unit = std::move(outputs_.front());
    outputs_.pop_front();
    if (qp_control_) qp_control_->note_output(unit.data.size(), clock_->now());
    return std::optional<AccessUnit>(std::move(unit));
  }

  uint64_t pending_count() const override { return pending_.size() + outputs_.size(); }

  Result<void, EncoderError> set_bitrate(uint32_t bits_per_second) override {
    const uint32_t b = floor_bitrate(bits_per_second);
    if (qp_control_) qp_control_->set_bitrate(b);
    settings_.bitrate = b;
    return apply_mean_bitrate();
  }

  bool adapt_quality(Instant now) override {
    if (!qp_control_) return false;
    qp_control_->adjust_qp(now);
    return qp_control_->change_pending() && qp_control_->pending_qp() < qp_control_->qp();
  }

  QualityState quality_state() const override {
    if (!qp_control_) return {};
    return {true, qp_control_->qp()};
  }
  bool is_av1() const override { return false; }

 private:
  H264Encoder(const EncoderSettings& s, H264Tier tier, std::shared_ptr<Clock> clock)
      : settings_(s), tier_(tier), clock_(std::move(clock)), started_at_(clock_->now()),
        samples_(started_at_) {
    settings_.bitrate = floor_bitrate(settings_.bitrate);
    info_.name = tier == H264Tier::RateControlled ? "x264 (rate-controlled)" : "x264 (constant QP)";
    // The rate-following tier stands for a hardware encoder: it is what window tracks and a
    // picture's rescale ask for. The constant-quantiser tier is the software fallback.
    info_.hardware = tier == H264Tier::RateControlled;
    info_.rate_mode = tier == H264Tier::RateControlled ? RateMode::PeakVbr : RateMode::ConstantQp;
    if (info_.rate_mode == RateMode::PeakVbr) gap_.emplace(settings_.fps);
    applied_bitrate_ = mean_bitrate(settings_.bitrate, 1);
    applied_target_ = settings_.bitrate;
  }

  // Opens (or, with a new QP, reopens) the x264 encoder; on failure the old one stays.
  Result<void, EncoderError> configure(uint32_t qp) {
    if (settings_.width == 0 || settings_.height == 0 || settings_.width % 2 ||
        settings_.height % 2)
      return err(EncoderError::call("frame size"));
    auto params = make_params(settings_, tier_, qp);
    if (!params) return err(std::move(params).error());
    if (tier_ == H264Tier::RateControlled) set_rate(params.value(), applied_bitrate_, settings_.bitrate);
    X264Handle handle(x264_encoder_open(&params.value()));
    if (!handle) return err(EncoderError::call("x264_encoder_open"));
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(handle.get(), &nals, &count) >= 0) {
      for (int i = 0; i < count; ++i)
        remember_parameter_sets(parameter_sets_,
                                std::span<const uint8_t>(nals[i].p_payload, size_t(nals[i].i_payload)));
    }
    params_ = params.value();
    handle_ = std::move(handle);
    pending_ = PendingInputs{};
    return {};
  }

  Result<void, EncoderError> apply_mean_bitrate() {
    if (tier_ != H264Tier::RateControlled) return {};
    const uint32_t v = mean_bitrate(settings_.bitrate, multiplier_);
    // What x264 is given.
    if (kbps(v) == kbps(applied_bitrate_) && kbps(settings_.bitrate) == kbps(applied_target_)) return {};
    x264_param_t p = params_;
    set_rate(p, v, settings_.bitrate);
    if (x264_encoder_reconfig(handle_.get(), &p) < 0)
      return err(EncoderError::call("set bitrate"));
    params_ = p;
    applied_bitrate_ = v;
    applied_target_ = settings_.bitrate;
    return {};
  }

  void emit(const uint8_t* data, size_t size, const x264_picture_t& out) {
    AccessUnit unit;
    unit.captured_at = pending_.take_up_to(out.i_pts, clock_->now());
    if (settings_.measure_psnr) unit.psnr_y = out.prop.f_psnr[0];
    unit.data = add_parameter_sets(parameter_sets_, std::vector<uint8_t>(data, data + size));
    unit.key = has_idr_slice(unit.data);
    unit.width = settings_.width;
    unit.height = settings_.height;
    outputs_.push_back(std::move(unit));
  }

  EncoderSettings settings_;
  H264Tier tier_;
  std::shared_ptr<Clock> clock_;
  Instant started_at_;
  SampleClock samples_;
  EncoderInfo info_;
  std::optional<QpController> qp_control_;
  std::optional<FrameGap> gap_;
  double multiplier_ = 1.0;
  uint32_t applied_bitrate_ = 0;
  uint32_t applied_target_ = 0;
  x264_param_t params_{};
  X264Handle handle_;
  PendingInputs pending_;
  std::deque<AccessUnit> outputs_;
  ParameterSets parameter_sets_;
};

}  // namespace

bool keep_memory_in_small_pages() { return ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0; }

uint32_t h264_default_threads() {
  // Sliced threads finish a picture only when its last slice is done, so on a busy machine
  // the slowest of many threads sets the picture's delay. A few threads keep encoding short
  // and leave half the cores to capture, the transport and the rest of the machine: the cores
  // this process may run on, not the machine's.
  return std::clamp(core::usable_cores() / 2, 1u, 4u);
}

Result<std::unique_ptr<VideoEncoder>, EncoderError> open_h264_encoder(
    const EncoderSettings& settings, H264Tier tier, std::shared_ptr<Clock> clock) {
  const uint32_t qp = settings.qp_set == 1 ? std::clamp<uint32_t>(settings.qp, 24, 51) : 32;
  auto enc = H264Encoder::open(settings, tier, qp, std::move(clock));
  if (!enc) return err(std::move(enc).error());
  std::unique_ptr<VideoEncoder> out = std::move(enc).value();
  return out;
}

}  // namespace vq::media
