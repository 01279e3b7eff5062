// Fakes for the main picture: a screen whose changes the test scripts, an encoder whose unit
// sizes, tier and refusals the test sets, and an encoder starter that records every build.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "recording_host.hpp"
#include "vq-engine/main_picture.hpp"
#include "vq-transport/channel.hpp"

namespace vq::engine::testing {

// Reads the test's virtual instant; a frame is new when the test changed the screen.
class ScriptedSource : public media::FrameSource {
 public:
  explicit ScriptedSource(const media::Instant& now) : now_(now) {}
  std::uint32_t width = 1920, height = 1080;
  std::uint32_t num = 1, den = 1;
  bool changing = false;  // every call shows a new frame
  bool changed = false;   // the next call shows a new frame
  bool fail_scale = false;
  media::Duration capture_work{};  // what each frame says its reading and conversion took
  std::deque<media::FrameOutcome> scripted;  // taken before anything else
  std::function<void(media::Duration)> on_wait;  // told every wait the picture asks for

  std::pair<uint32_t, uint32_t> output_size() const override { return scaled_size(num, den); }
  std::pair<uint32_t, uint32_t> scaled_size(uint32_t n, uint32_t d) const override {
    if (n == 0 || d == 0) n = d = 1;
    return {width * n / d / 2 * 2, height * n / d / 2 * 2};
  }
  media::FrameOutcome next_frame(media::Duration wait) override {
    if (on_wait) on_wait(wait);
    if (!scripted.empty()) {
      auto next = std::move(scripted.front());
      scripted.pop_front();
      return next;
    }
    if (!changing && !changed) return media::Unchanged{};
    changed = false;
    auto [w, h] = output_size();
    return media::CapturedFrame{{}, now_, w, h, capture_work};
  }
  Result<void, media::CaptureError> set_scale(uint32_t n, uint32_t d) override {
    if (fail_scale) return err(media::CaptureError{});
    num = n;
    den = d;
    return {};
  }
  media::CursorState cursor;  // what cursor_state reports
  void set_local_cursor(bool) override {}
  media::CursorState cursor_state() override { return cursor; }
  int wake_fd = -1;  // the descriptor the picture handed over before its last wait
  void set_wake(int fd) override { wake_fd = fd; }

 private:
  const media::Instant& now_;
};

// The displays a capture lists are the test's (shared by every capture of the test).
using DisplayList = std::shared_ptr<std::vector<media::DisplayInfo>>;

class ScriptedCapture : public media::ScreenCapture {
 public:
  ScriptedCapture(const media::Instant& now, DisplayList displays, std::optional<uint32_t> id)
      : source(now), displays_(std::move(displays)), id_(id) {}
  ScriptedSource source;
  bool supports_av1 = false;
  uint8_t av1_value = 0;
  media::FrameSource& frame_source() override { return source; }
  std::vector<media::DisplayInfo> list_displays() override { return *displays_; }
  std::optional<uint32_t> captured_display_id() const override { return id_; }
  bool av1_supported() const override { return supports_av1; }
  void set_av1(uint8_t v) override { av1_value = v; }
  uint8_t av1() const override { return av1_value; }

 private:
  DisplayList displays_;
  std::optional<uint32_t> id_;
};

// Opens any listed display (the primary one by default) unless the test makes it fail.
class ScriptedCaptureFactory : public media::CaptureFactory {
 public:
  explicit ScriptedCaptureFactory(const media::Instant& now) : now_(now) {}
  DisplayList displays = std::make_shared<std::vector<media::DisplayInfo>>();
  std::vector<uint32_t> failing;
  std::vector<std::optional<uint32_t>> opened;
  ScriptedCapture* last = nullptr;  // the newest capture (gone once the picture dropped it)
  bool changing = false;            // new captures show a changing screen

  Result<std::unique_ptr<media::ScreenCapture>, std::string> open_screen_capture(
      std::optional<uint32_t> display_id) override {
    opened.push_back(display_id);
    std::optional<uint32_t> id = display_id;
    if (!id)
      for (const auto& d : *displays)
        if (d.primary) id = d.id;
    for (auto f : failing)
      if (id == f) return err(std::string("cannot open"));
    auto capture = std::make_unique<ScriptedCapture>(now_, displays, id);
    capture->source.changing = changing;
    last = capture.get();
    return std::unique_ptr<media::ScreenCapture>(std::move(capture));
  }

 private:
  const media::Instant& now_;
};

// What the encoders of a test saw.
struct EncoderLog {
  struct Encoded {
    media::Instant captured_at;
    bool key;
    std::uint32_t width;
    media::Duration link_wait;
  };
  std::vector<Encoded> encoded;
  // Every encoder's rate as built or last set, by the width it encodes.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bitrates;
};

class FakeEncoder : public media::VideoEncoder {
 public:
  struct Knobs {
    std::size_t unit_bytes = 1000;
    bool hardware = true;
    media::RateMode rate_mode = media::RateMode::Cbr;
    bool refuse = false;      // encode_frame takes nothing
    bool hold_output = false; // takes frames but hands nothing out
    bool fail_encode = false;
    bool av1 = false;
    std::optional<std::uint32_t> qp;
    int quality_changes = 0;  // adapt_quality reports a change this many times
  };
  FakeEncoder(std::uint32_t w, std::uint32_t h, std::shared_ptr<Knobs> knobs, EncoderLog& log)
      : w_(w), h_(h), knobs_(std::move(knobs)), log_(log) {}

  const media::EncoderInfo& encoder_info() const override {
    info_ = {"fake", knobs_->hardware, knobs_->rate_mode};
    return info_;
  }
  std::pair<uint32_t, uint32_t> frame_size() const override { return {w_, h_}; }
  Result<bool, media::EncoderError> encode_frame(const media::CapturedFrame& frame, bool force_key) override {
    if (knobs_->fail_encode) return err(media::EncoderError::call("encode"));
    if (knobs_->refuse) return false;
    log_.encoded.push_back({frame.captured_at, force_key, frame.width, frame.link_wait});
    queued_.push_back(media::AccessUnit{std::vector<uint8_t>(knobs_->unit_bytes), frame.captured_at, frame.width,
                                        frame.height, force_key, knobs_->av1});
    return true;
  }
  Result<std::optional<media::AccessUnit>, media::EncoderError> poll_output() override {
    if (knobs_->hold_output || queued_.empty()) return std::optional<media::AccessUnit>{};
    auto unit = std::move(queued_.front());
    queued_.pop_front();
    return std::optional<media::AccessUnit>{std::move(unit)};
  }
  uint64_t pending_count() const override { return queued_.size(); }
  Result<void, media::EncoderError> set_bitrate(uint32_t bitrate) override {
    log_.bitrates.emplace_back(w_, bitrate);
    return {};
  }
  bool adapt_quality(media::Instant) override {
    if (knobs_->quality_changes == 0) return false;
    --knobs_->quality_changes;
    return true;
  }
  media::QualityState quality_state() const override {
    return knobs_->qp ? media::QualityState{true, *knobs_->qp} : media::QualityState{};
  }
  bool is_av1() const override { return knobs_->av1; }

 private:
  std::uint32_t w_, h_;
  std::shared_ptr<FakeEncoder::Knobs> knobs_;
  EncoderLog& log_;
  std::deque<media::AccessUnit> queued_;
  mutable media::EncoderInfo info_;
};

// Builds fake encoders at once; a build is ready when the test says so (at once by default).
class FakeStarter : public EncoderStarter {
 public:
  std::shared_ptr<FakeEncoder::Knobs> knobs = std::make_shared<FakeEncoder::Knobs>();
  EncoderLog log;
  std::vector<media::EncoderSettings> settings;
  bool fail = false;
  bool next_software = false;  // the next builds are of the constant-quantiser tier
  bool hold_builds = false;    // builds stay unready

  struct Build : EncoderBuild {
    std::function<bool()> is_ready;
    Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> result;
    explicit Build(Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> r) : result(std::move(r)) {}
    bool ready() const override { return is_ready(); }
    Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> take() override { return std::move(result); }
  };

  std::unique_ptr<EncoderBuild> start_encoder(media::ScreenCapture&, const media::EncoderSettings& s) override {
    settings.push_back(s);
    std::unique_ptr<Build> build;
    if (fail) {
      build = std::make_unique<Build>(err(media::EncoderError::no_encoder()));
    } else {
      auto k = knobs;
      if (next_software) {
        k = std::make_shared<FakeEncoder::Knobs>(*knobs);
        k->hardware = false;
      }
      build = std::make_unique<Build>(std::unique_ptr<media::VideoEncoder>(
          std::make_unique<FakeEncoder>(s.width, s.height, k, log)));
      log.bitrates.emplace_back(s.width, s.bitrate);
    }
    build->is_ready = [this] { return !hold_builds; };
    return build;
  }
};

// What a main picture runs on in the tests: a virtual instant, the fakes, a recording host and
// the channel to the transport, whose commands the test reads from `sent`.
struct PictureBench {
  media::Instant now = media::Instant{} + std::chrono::hours(1);
  FakeStarter starter;
  ScriptedCaptureFactory factory{now};
  RecordingHost host;
  SharedDisplays shared;
  PauseCell pause;
  PictureStats stats;
  transport::Sender<transport::DriverInput> out;
  transport::Receiver<transport::DriverInput> sent;
  // What the picture told of its capture's failures, in order (none: it delivers again).
  std::vector<std::optional<std::string>> capture_failures;
  // The picture's bytes the transport reports waiting for the link.
  std::uint64_t screen_waiting = 0;

  PictureBench() {
    auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
    out = tx;
    sent = std::move(rx);
  }
  MainPicturePipeline::Deps deps() {
    return {factory, starter, host, shared, pause, stats, out, now, nullptr,
            [this](const std::optional<std::string>& why) { capture_failures.push_back(why); },
            [this] { return screen_waiting; }};
  }
};

}  // namespace vq::engine::testing
