// Real encoders: what they produce must decode, start with key frames that carry their
// parameter sets, and follow the bitrate.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <random>

#include "vq-capture/nv12_converter.hpp"
#include "vq-encode/bitstream.hpp"
#include "vq-encode/encoders.hpp"
#include "vq-encode/rate_control.hpp"
#include "vq-core/usable_cores.hpp"

namespace vq::media {
namespace {

using namespace std::chrono_literals;

// Pictures for the encoders: smooth gradients with moving blocks, or moving noise that no
// encoder can squeeze (so the rate control, not the content, sets the size).
class Scene {
 public:
  Scene(uint32_t w, uint32_t h) : w_(w), h_(h), bgra_(size_t(w) * h * 4) {
    std::mt19937 rng(7);
    noise_.resize(size_t(w) * 2 * h);
    for (auto& n : noise_) n = uint8_t(rng());
  }

  CapturedFrame frame(int t, bool noisy, Instant at) {
    for (uint32_t y = 0; y < h_; ++y) {
      for (uint32_t x = 0; x < w_; ++x) {
        uint8_t* p = &bgra_[(size_t(y) * w_ + x) * 4];
        if (noisy) {
          const uint8_t n = noise_[size_t(y) * w_ * 2 + (x + size_t(t) * 7) % (w_ * 2)];
          p[0] = n;
          p[1] = uint8_t(n * 3);
          p[2] = uint8_t(255 - n);
        } else {
          p[0] = uint8_t(x * 255 / w_);
          p[1] = uint8_t(y * 255 / h_);
          p[2] = uint8_t((x + y + uint32_t(t) * 4) & 0xFF);
          const uint32_t bx = (uint32_t(t) * 6) % w_;
          if (x >= bx && x < bx + 40 && y >= h_ / 3 && y < h_ / 3 + 40) p[0] = p[1] = p[2] = 250;
        }
        p[3] = 255;
      }
    }
    auto conv = Nv12Converter::create(w_, h_, w_, h_);
    auto px = std::make_shared<CpuFrame>();
    px->width = w_;
    px->height = h_;
    px->pixels.resize(nv12_size(w_, h_));
    conv->convert(bgra_.data(), size_t(w_) * 4, *px);
    return CapturedFrame{px, at, w_, h_};
  }

 private:
  uint32_t w_, h_;
  std::vector<uint8_t> bgra_;
  std::vector<uint8_t> noise_;
};

// Decodes access units with libavcodec, one picture per unit.
class Decoder {
 public:
  explicit Decoder(bool av1) {
    const AVCodec* codec = av1 ? avcodec_find_decoder_by_name("libdav1d") : nullptr;
    if (!codec) codec = avcodec_find_decoder(av1 ? AV_CODEC_ID_AV1 : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = codec && avcodec_open2(ctx_, codec, nullptr) == 0;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Luma PSNR of the decoded picture against the source, or a negative value when the unit
  // did not decode to a picture.
  double decode(const AccessUnit& unit, const CpuFrame& source) {
    av_packet_unref(pkt_);
    if (av_new_packet(pkt_, int(unit.data.size())) < 0) return -1;
    std::copy(unit.data.begin(), unit.data.end(), pkt_->data);
    if (avcodec_send_packet(ctx_, pkt_) < 0) return -2;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return -3;
    if (uint32_t(frame_->width) != source.width || uint32_t(frame_->height) != source.height)
      return -4;
    double sse = 0;
    for (uint32_t y = 0; y < source.height; ++y)
      for (uint32_t x = 0; x < source.width; ++x) {
        const double d = double(frame_->data[0][size_t(y) * frame_->linesize[0] + x]) -
                         source.luma()[size_t(y) * source.width + x];
        sse += d * d;
      }
    const double mse = sse / (double(source.width) * source.height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

std::vector<uint8_t> nal_types(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> types;
  NalIterator it(data);
  while (auto nal = it.next())
    if (!nal->empty()) types.push_back((*nal)[0] & 0x1F);
  return types;
}

std::optional<AccessUnit> take(VideoEncoder& enc) {
  auto out = enc.poll_output();
  EXPECT_TRUE(out);
  return out ? std::move(out).value() : std::nullopt;
}

constexpr double kPsnrFloor = 35.0;  // dB, luma, smooth moving content at 2 Mbit/s

TEST(H264Encoder, DecodesAboveThePsnrFloorWithKeyFramesWhereAsked) {
  auto clock = std::make_shared<ManualClock>();
  EncoderSettings s{0, 0, 640, 360, 30, 2'000'000};
  auto factory = make_encoder_factory(s, 0, clock);
  auto made = factory->create_encoder();
  ASSERT_TRUE(made) << made.error().text();
  auto enc = std::move(made).value();
  EXPECT_TRUE(enc->encoder_info().hardware);
  EXPECT_EQ(enc->encoder_info().rate_mode, RateMode::PeakVbr);
  EXPECT_FALSE(enc->quality_state().present);

  Scene scene(640, 360);
  Decoder decoder(false);
  ASSERT_TRUE(decoder.ok());
  double worst = 99;
  for (int t = 0; t < 40; ++t) {
    const bool force = t == 0 || t == 25;
    CapturedFrame f = scene.frame(t, false, clock->now());
    auto accepted = enc->encode_frame(f, force);
    ASSERT_TRUE(accepted && accepted.value()) << t;
    auto unit = take(*enc);
    ASSERT_TRUE(unit) << "no frame delay: one unit per frame (" << t << ")";
    EXPECT_EQ(unit->captured_at, f.captured_at);
    EXPECT_EQ(unit->width, 640u);
    EXPECT_FALSE(unit->av1);
    EXPECT_EQ(unit->key, force) << t;
    if (force) {
      const auto types = nal_types(unit->data);
      ASSERT_GE(types.size(), 3u);
      const auto idr = std::find(types.begin(), types.end(), 5);
      EXPECT_NE(std::find(types.begin(), idr, 7), idr) << "SPS before the IDR slice at " << t;
      EXPECT_NE(std::find(types.begin(), idr, 8), idr) << "PPS before the IDR slice at " << t;
    }
    const double psnr = decoder.decode(*unit, *f.pixels);
    ASSERT_GT(psnr, 0) << "frame " << t << " did not decode";
    worst = std::min(worst, psnr);
    clock->advance(33'333'333ns);
  }
  EXPECT_GT(worst, kPsnrFloor);
  EXPECT_EQ(enc->pending_count(), 0u);

  auto wrong = enc->encode_frame(scene.frame(0, false, clock->now()), false);
  ASSERT_TRUE(wrong);
  CapturedFrame small{std::make_shared<CpuFrame>(CpuFrame{std::vector<uint8_t>(nv12_size(320, 180)), 320, 180}), clock->now(), 320, 180};
  auto changed = enc->encode_frame(small, false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, EncoderError::Kind::FrameSizeChanged);
  EXPECT_EQ(changed.error().width, 320u);
  EXPECT_EQ(changed.error().height, 180u);
}

TEST(H264Encoder, DefaultThreadsFollowTheCoresThisProcessMayRunOn) {
  // A process held to some of the machine's cores (a container's cpuset, taskset) splits its
  // pictures over half of those it may run on, not half of the machine's.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &before)) cpus.push_back(i);
  for (const std::size_t k : {1u, 2u, 3u, 4u, 8u, 10u}) {
    if (k > cpus.size()) continue;
    SCOPED_TRACE(k);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(core::usable_cores(), k);
    EXPECT_EQ(h264_default_threads(), std::clamp<uint32_t>(static_cast<uint32_t>(k) / 2, 1, 4));
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

TEST(H264Encoder, ThreadCountAndMeasuredPsnrFollowTheSettings) {
  // x264 names its thread count in the options it writes into the first unit; the PSNR-Y it
  // measures is that of the picture a decoder makes.
  struct Case {
    uint32_t threads;
    bool measure;
    uint32_t written;
  };
  const Case cases[] = {{1, true, 1}, {3, true, 3}, {0, false, h264_default_threads()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    auto clock = std::make_shared<ManualClock>();
    EncoderSettings s{0, 0, 640, 360, 30, 2'000'000};
    s.threads = c.threads;
    s.measure_psnr = c.measure;
    auto enc = open_h264_encoder(s, H264Tier::RateControlled, clock);
    ASSERT_TRUE(enc) << enc.error().text();
    Scene scene(640, 360);
    Decoder decoder(false);
    ASSERT_TRUE(decoder.ok());
    for (int t = 0; t < 5; ++t) {
      CapturedFrame f = scene.frame(t, false, clock->now());
      ASSERT_TRUE(enc.value()->encode_frame(f, t == 0));
      auto unit = take(*enc.value());
      ASSERT_TRUE(unit);
      if (t == 0) {
        const std::string text(unit->data.begin(), unit->data.end());
        EXPECT_NE(text.find(" threads=" + std::to_string(c.written) + " "), std::string::npos);
      }
      const double decoded = decoder.decode(*unit, *f.pixels);
      if (c.measure) EXPECT_NEAR(unit->psnr_y, decoded, 0.05) << t;
      else EXPECT_EQ(unit->psnr_y, 0.0);
      clock->advance(33'333'333ns);
    }
  }
}

// Bits per second of `seconds` of moving noise at 30 frames a second.
double measure_rate(VideoEncoder& enc, Scene& scene, ManualClock& clock, int& t, int seconds) {
  uint64_t bytes = 0;
  for (int k = 0; k < seconds * 30; ++k, ++t) {
    auto accepted = enc.encode_frame(scene.frame(t, true, clock.now()), false);
    EXPECT_TRUE(accepted && accepted.value());
    while (auto unit = take(enc)) bytes += unit->data.size();
    clock.advance(33'333'333ns);
  }
  return double(bytes) * 8 / seconds;
}

TEST(H264Encoder, SetBitrateMovesTheOutputRate) {
  auto clock = std::make_shared<ManualClock>();
  auto made = open_h264_encoder(EncoderSettings{0, 0, 320, 180, 30, 400'000},
                                H264Tier::RateControlled, clock);
  ASSERT_TRUE(made);
  auto& enc = *made.value();
  Scene scene(320, 180);
  int t = 0;
  (void)measure_rate(enc, scene, *clock, t, 1);  // settle after the key frame
  const double low = measure_rate(enc, scene, *clock, t, 3);
  ASSERT_TRUE(enc.set_bitrate(1'600'000));
  (void)measure_rate(enc, scene, *clock, t, 1);
  const double high = measure_rate(enc, scene, *clock, t, 3);
  EXPECT_NEAR(low, 400'000, 400'000 * 0.25);
  EXPECT_NEAR(high, 1'600'000, 1'600'000 * 0.25);
}

// A screen is captured as fast as it changes and the machine allows, rarely at the rate the
// encoder was made for: the rate-controlled tier must still give the target over time, whatever
// the intervals between its frames.
TEST(H264Encoder, TheOutputRateFollowsTheTargetAtAnyFrameInterval) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> intervals;  // repeated in turn
  };
  const Case cases[] = {
      {"30 ms (33 frames a second)", {30ms}},
      {"45 ms", {45ms}},
      {"30 and 36 ms in turn", {30ms, 36ms}},
      {"16.7 ms (the encoder's own rate)", {16'666'667ns}},
      // Frames of a loaded processor: quick ones among others that waited for a core.
      {"uneven: 15, 100, 30, 70, 20 ms", {15ms, 100ms, 30ms, 70ms, 20ms}},
      {"a busy processor: 20, 20, 150, 25, 60, 120 ms", {20ms, 20ms, 150ms, 25ms, 60ms, 120ms}},
  };
  constexpr uint32_t kTarget = 1'200'000;
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto made = open_h264_encoder(EncoderSettings{0, 0, 320, 180, 60, kTarget},
                                  H264Tier::RateControlled, clock);
    ASSERT_TRUE(made) << c.name;
    auto& enc = *made.value();
    Scene scene(320, 180);
    uint64_t bytes = 0;
    std::chrono::nanoseconds measured{0};
    for (int t = 0; measured < 4s; ++t) {
      const auto interval = c.intervals[size_t(t) % c.intervals.size()];
      auto accepted = enc.encode_frame(scene.frame(t, true, clock->now()), false);
      ASSERT_TRUE(accepted && accepted.value()) << c.name;
      while (auto unit = take(enc)) {
        if (t >= 10) bytes += unit->data.size();  // after the key frame has settled
      }
      clock->advance(interval);
      if (t >= 10) measured += interval;
    }
    const double rate = double(bytes) * 8 / std::chrono::duration<double>(measured).count();
    EXPECT_NEAR(rate, kTarget, kTarget * 0.2) << c.name;
  }
}

// A picture after a fall of the link, as the main picture sends it: a still desktop with a third
// of it in new noise at the screen's own rate (a little uneven), frames handed over by the frame
// feeder when the send budget has room, a key frame asked for at the fall (20 -> 1.7 Mbit/s).
// Frames that waited for the budget and the screen's intervals move the encoder's mean from frame
// to frame; its buffer stays half a second of the target, so a short interval does not cut what a
// long one left in it, and the first second after the fall (the one with the key frame) gives at
// least 0.9 of the new target; with the buffer sized from each frame's mean it gave 0.61-0.81 of
// it. One encoding thread: the same bytes every run.
TEST(H264Encoder, FirstSecondAfterAFallMeetsTheNewTarget) {
  struct Case {
    uint32_t width;
    int capture_ms;
  };
  const Case cases[] = {{640, 33}, {640, 40}, {960, 45}, {960, 50}, {1280, 45}};
  constexpr uint32_t kHigh = 20'000'000, kLow = 1'700'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    SCOPED_TRACE(c.capture_ms);
    const uint32_t w = c.width, h = c.width * 9 / 16;
    auto clock = std::make_shared<ManualClock>();
    EncoderSettings settings{0, 0, w, h, 60, kHigh};
    settings.threads = 1;
    auto made = make_encoder_factory(settings, 0, clock)->create_encoder();
    ASSERT_TRUE(made) << made.error().text();
    auto& enc = *made.value();
    std::mt19937 rng(3);
    std::vector<std::shared_ptr<CpuFrame>> pictures;
    for (int i = 0; i < 16; ++i) {
      auto px = std::make_shared<CpuFrame>();
      px->width = w;
      px->height = h;
      px->pixels.assign(nv12_size(w, h), 128);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          px->pixels[size_t(y) * w + x] = (x < w / 3 && y < h / 3) ? uint8_t(rng()) : uint8_t(20 + x * 200 / w);
      for (uint32_t y = 0; y < h / 6; ++y)
        for (uint32_t x = 0; x < w / 3; ++x) px->pixels[size_t(w) * h + size_t(y) * w + x] = uint8_t(rng());
      pictures.push_back(std::move(px));
    }
    FrameFeeder feeder(60, interval_for_rate(60), kHigh);
    SendBudget budget(kHigh, clock->now());
    const Instant fall_at = clock->now() + 3s;
    Instant next_capture = clock->now();
    bool fallen = false;
    uint64_t first_second = 0;
    int captured = 0;
    while (clock->now() < fall_at + 1s) {
      const Instant now = clock->now();
      if (!fallen && now >= fall_at) {
        fallen = true;
        budget.set_budget_rate(kLow, now);
        feeder.set_feeder_bitrate(kLow, now);
        ASSERT_TRUE(enc.set_bitrate(kLow));
        feeder.reuse_previous_frame();
      }
      if (now >= next_capture) {
        feeder.store_captured_frame(CapturedFrame{pictures[size_t(captured++) % pictures.size()], now, w, h});
        next_capture = now + std::chrono::milliseconds(c.capture_ms - 3 + int(rng() % 7));
      }
      if (!budget.budget_allows_send(now)) {
        feeder.note_link_busy(now);
      } else {
        auto fed = feeder.feed_next_frame(enc, now);
        ASSERT_FALSE(std::holds_alternative<EncoderError>(fed));
      }
      while (auto unit = take(enc)) {
        budget.charge_budget(unit->data.size(), now);
        feeder.note_access_unit(*unit);
        if (fallen) first_second += unit->data.size();
      }
      clock->advance(1ms);
    }
    EXPECT_GT(double(first_second) * 8, 0.9 * kLow) << double(first_second) * 8 / kLow << " of the new target";
  }
}

// Frames that waited for the link are not made larger for it: a picture whose frames wait for
// the send budget gets frames as large as the screen's own intervals allow, so that its frame
// rate can rise again. (Counting the wait, every frame rate it fell to held itself: frames as
// large as the wait, and the wait as long as the frames.)
TEST(H264Encoder, TheLinksWaitDoesNotMakeFramesLarger) {
  auto bytes_per_frame = [](Duration link_wait, bool captured_as_it_began = false) {
    auto clock = std::make_shared<ManualClock>();
    auto made = open_h264_encoder(EncoderSettings{0, 0, 320, 180, 60, 1'200'000},
                                  H264Tier::RateControlled, clock);
    EXPECT_TRUE(made);
    if (!made) return 0.0;
    auto& enc = *made.value();
    Scene scene(320, 180);
    uint64_t bytes = 0;
    int counted = 0;
    for (int t = 0; t < 60; ++t) {
      CapturedFrame frame = scene.frame(t, true, clock->now() - (captured_as_it_began ? link_wait : Duration::zero()));
      frame.link_wait = link_wait;
      auto accepted = enc.encode_frame(frame, false);
      EXPECT_TRUE(accepted && accepted.value());
      while (auto unit = take(enc)) {
        if (t >= 10) {
          bytes += unit->data.size();
          ++counted;
        }
      }
      clock->advance(80ms);
    }
    return counted ? double(bytes) / counted : 0.0;
  };
  const double waited = bytes_per_frame(70ms), not_waited = bytes_per_frame(0ms);
  // 80 ms apart, 70 of them waiting: a frame stands for 10 ms of the screen and one interval
  // (16.7 ms) of the wait, not for 80 ms.
  EXPECT_LT(waited, 0.45 * not_waited) << waited << " against " << not_waited;
  EXPECT_NEAR(waited * 8, 1'200'000 * 0.0267, 1'200'000 * 0.0267 * 0.35);
  // The same wait for a frame captured as it began (no newer frame replaced it: the screen's own
  // interval, as after a fall where every frame waits part of it) is the frame's own time.
  const double own = bytes_per_frame(70ms, true);
  EXPECT_GT(own, 0.8 * not_waited) << own << " against " << not_waited;
}

TEST(H264Encoder, ConstantQpTierRebuildsAtTheNewQuantiser) {
  auto clock = std::make_shared<ManualClock>();
  auto made = open_h264_encoder(EncoderSettings{1, 20, 320, 180, 30, 250'000},
                                H264Tier::ConstantQp, clock);
  ASSERT_TRUE(made);
  auto& enc = *made.value();
  EXPECT_FALSE(enc.encoder_info().hardware);
  EXPECT_EQ(enc.encoder_info().rate_mode, RateMode::ConstantQp);
  EXPECT_EQ(enc.quality_state(), (QualityState{true, 24})) << "starting QP clamped to 24..51";

  // Noise at 5 frames a second is far over 250 kbit/s. The first second after the first unit
  // counts 4 units, slower than the 7.5 frames/s expected: the QP goes up by
  // round(6 log2(7.5 / 4)) = 5 and that frame starts a new stream with a key frame.
  Scene scene(320, 180);
  Decoder decoder(false);
  int t = 0;
  for (; t < 5; ++t) {
    ASSERT_TRUE(enc.encode_frame(scene.frame(t, true, clock->now()), t == 0));
    auto unit = take(enc);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->key, t == 0);
    clock->advance(200ms);
  }
  EXPECT_EQ(enc.quality_state().qp, 24u);
  CapturedFrame f = scene.frame(t, true, clock->now());
  ASSERT_TRUE(enc.encode_frame(f, false));
  EXPECT_EQ(enc.quality_state().qp, 29u);
  auto unit = take(enc);
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->key) << "a rebuilt encoder starts with a key frame";
  EXPECT_GT(decoder.decode(*unit, *f.pixels), 0) << "decodes from the rebuild on";
}

TEST(Av1Encoder, DecodesWithKeyFramesWhereAsked) {
  auto clock = std::make_shared<ManualClock>();
  auto made = make_encoder_factory(EncoderSettings{0, 0, 320, 180, 30, 1'000'000}, 1, clock)
                  ->create_encoder();
  ASSERT_TRUE(made) << made.error().text();
  auto enc = std::move(made).value();
  EXPECT_TRUE(enc->is_av1());
  EXPECT_EQ(enc->encoder_info().rate_mode, RateMode::Cbr);
  Scene scene(320, 180);
  Decoder decoder(true);
  ASSERT_TRUE(decoder.ok());
  for (int t = 0; t < 12; ++t) {
    const bool force = t == 0 || t == 8;
    CapturedFrame f = scene.frame(t, false, clock->now());
    ASSERT_TRUE(enc->encode_frame(f, force));
    auto unit = take(*enc);
    ASSERT_TRUE(unit) << t;
    EXPECT_TRUE(unit->av1);
    EXPECT_EQ(unit->key, force) << t;
    EXPECT_GT(decoder.decode(*unit, *f.pixels), 30.0) << t;
    clock->advance(33'333'333ns);
  }
  ASSERT_TRUE(enc->set_bitrate(500'000));
}

}  // namespace
}  // namespace vq::media
