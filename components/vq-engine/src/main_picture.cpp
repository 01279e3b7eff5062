#include "vq-engine/main_picture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "frame_trace.hpp"
#include "vq-encode/threaded_encoder.hpp"

namespace vq::engine {

namespace {

using namespace std::chrono_literals;
using media::Duration;
using media::Instant;

constexpr Duration kRetryAfter = 2s;
// Forced key frames are this far apart at least: a key frame asked for because repairs could not
// work comes within it (the picture stands still until then), and a viewer that keeps asking
// gets one a few times a second at most (a key frame is 30-40 ms of the link's rate).
constexpr Duration kKeyFrameSpacing = 300ms;
constexpr Duration kResendStep = 250ms;
constexpr std::uint32_t kMaxResends = 10;
// A viewer that sees no frame for about three seconds takes its stream for lost and asks for a
// key frame; a still picture is sent again well before that, as a delta frame that costs next to
// nothing, so that an unchanged screen does not turn into a key frame every three seconds.
constexpr Duration kStillKeepAlive = 2s;
// While the picture has been still this long and no work waits, a round waits for the screen
// up to kStillFrameWait instead of 16 ms: a change on the screen ends the wait at once, and so
// does a command or a transport event where the loop hands the capture its wake descriptor.
constexpr Duration kStillAfter = 1s;
constexpr Duration kStillFrameWait = 100ms;
constexpr Duration kBusyFrameWait = 1ms;
constexpr Duration kFrameWait = 16ms;
constexpr Duration kStallAfter = 1s;
constexpr Duration kOverloadFor = 3s;
// A bit rate that lets the picture's frames (moving content, their recent mean size) out fewer
// than this many times a second is far below what the picture needs: it steps down at once
// rather than after kOverloadFor of frames that wait. The overload's own bar is 12 a second.
constexpr double kLeastFramesForSize = 5;
// After such a fall no frame is encoded at the larger size while the smaller picture's encoder
// is built: the link could not carry it, and its bytes would hold back the smaller picture's key
// frame (in the send budget and in the link's queue). An encoder that takes longer than this to
// build lets the larger picture go on meanwhile.
constexpr Duration kHoldForSmaller = 250ms;
constexpr std::uint32_t kFramesForSizeMean = 4;
constexpr Duration kFirstBackoff = 5s;
constexpr Duration kMaxBackoff = 40s;
constexpr Duration kQuickDowngrade = 30s;
constexpr double kAreaRatio[3] = {1.0, 0.5625, 0.25};
constexpr Duration kDisplaysCheckEvery = 2s;
constexpr Duration kDisplaysCheckRestarting = 250ms;
constexpr Duration kDisplayGoneFor = 1s;
constexpr Duration kSwitchSpacing = 300ms;

bool lists(const std::vector<media::DisplayInfo>& table, DisplayId id) {
  return std::any_of(table.begin(), table.end(), [&](const auto& d) { return d.id == id; });
}

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

class ThreadedBuild final : public EncoderBuild {
 public:
  explicit ThreadedBuild(media::PendingEncoder pending) : pending_(std::move(pending)) {}
  bool ready() const override { return pending_ && pending_->ready(); }
  Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> take() override {
    if (!pending_) return err(media::EncoderError::worker_gone());
    auto pending = std::move(*pending_);
    pending_.reset();
    return media::wait_encoder_ready(std::move(pending));
  }

 private:
  std::optional<media::PendingEncoder> pending_;
};

class ThreadedStarter final : public EncoderStarter {
 public:
  explicit ThreadedStarter(EncoderFactoryMaker make) : make_(std::move(make)) {}
  std::unique_ptr<EncoderBuild> start_encoder(media::ScreenCapture& capture,
                                              const media::EncoderSettings& settings) override {
    return std::make_unique<ThreadedBuild>(media::spawn_encoder_thread(make_(capture, settings)));
  }

 private:
  EncoderFactoryMaker make_;
};

}  // namespace

std::unique_ptr<EncoderStarter> threaded_encoder_starter(EncoderFactoryMaker make) {
  return std::make_unique<ThreadedStarter>(std::move(make));
}

MainPicturePipeline::MainPicturePipeline(Deps deps, Instant now)
    : d_(std::move(deps)),
      feeder_(kMainFps, media::interval_for_rate(kMainFps), kInitialMainBitrate),
      budget_(kInitialMainBitrate, now),
      work_(kMainFps, now),
      upgrade_backoff_(kFirstBackoff),
      trace_(FrameTrace::from_environment()) {}

MainPicturePipeline::~MainPicturePipeline() = default;

void MainPicturePipeline::set_main_bitrate(std::uint32_t bitrate, Instant now) {
  // The smaller picture a fall steps to is built for the new rate.
  const std::uint32_t before = std::exchange(main_bitrate_, bitrate);
  if (bitrate < before) step_down_for_bitrate(bitrate, now);
  budget_.set_budget_rate(bitrate, now);
  feeder_.set_feeder_bitrate(bitrate, now);
  if (encoder_) (void)encoder_->set_bitrate(bitrate);
}

void MainPicturePipeline::step_down_for_bitrate(std::uint32_t bitrate, Instant now) {
  if (!capture_ || !encoder_ || scale_build_ || prepared_ || scale_level_ + 1 >= kScaleLevels.size()) return;
  if (delta_frames_ < kFramesForSizeMean || delta_frame_bytes_ <= 0) return;
  if (bitrate >= kLeastFramesForSize * 8.0 * delta_frame_bytes_) return;
  // After a step for the link, only a fall below the rate it was taken at: while the rate
  // wobbles or grows back under the bar, the smaller picture is what the step chose.
  if (scale_level_ > 0 && left_at_bitrate_[scale_level_ - 1] > 0 && bitrate >= left_at_bitrate_[scale_level_ - 1])
    return;
  // Back up only once the rate has doubled from here, as after an overload.
  left_at_bitrate_[scale_level_] = bitrate;
  if (trace_) trace_->step("bit rate", now, scale_level_ + 1, work_.typical_work(), bitrate);
  scale_down(now);
  if (scale_build_) held_for_smaller_since_ = now;
}

void MainPicturePipeline::tell_capture_failed(const std::string& why) {
  if (failure_told_ == why) return;
  failure_told_ = why;
  std::fprintf(stderr, "velmarquin: the screen capture failed: %s; it is tried again every %llds\n", why.c_str(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRetryAfter).count()));
  if (d_.capture_failed) d_.capture_failed(why);
}

void MainPicturePipeline::tell_capture_works() {
  if (!failure_told_) return;
  failure_told_.reset();
  std::fprintf(stderr, "velmarquin: the screen capture works again\n");
  if (d_.capture_failed) d_.capture_failed(std::nullopt);
}

bool MainPicturePipeline::release_display_for_main(DisplayId display) {
  return !d_.release_display || d_.release_display(display);
}

void MainPicturePipeline::drop_capture() {
  held_for_smaller_since_.reset();
  scale_build_.reset();
  prepared_.reset();
  encoder_.reset();
  capture_.reset();
  feeder_.clear_feeder();
  last_new_frame_.reset();
  last_sent_at_.reset();
}

Result<std::unique_ptr<media::ScreenCapture>, std::string> MainPicturePipeline::open_capture(
    std::optional<DisplayId> display) {
  auto primary = [&]() -> std::optional<DisplayId> {
    for (const auto& info : displays_.table)
      if (info.primary) return info.id;
    return std::nullopt;
  };
  auto held = [](DisplayId d) { return "display " + std::to_string(d) + " is still held by a window stream"; };
  if (auto target = display ? display : primary()) {
    if (!release_display_for_main(*target)) return err(held(*target));
  }
  auto opened = d_.captures.open_screen_capture(display);
  if (opened.ok() || !display) return opened;
  if (auto p = primary()) {
    if (!release_display_for_main(*p)) return err(held(*p));
  }
  return d_.captures.open_screen_capture(std::nullopt);
}

bool MainPicturePipeline::open_and_start(Instant now) {
  now_ = now;
  auto opened = open_capture(displays_.current);
  if (!opened.ok()) {
    retry_at_ = now + kRetryAfter;
    tell_capture_failed(opened.error());
    return false;
  }
  start_capture(std::move(opened).value(), ParticipantId{}, now);
  return true;
}

void MainPicturePipeline::reset_capture_state(Instant now) {
  drop_capture();
  upgrade_backoff_ = kFirstBackoff;
  overload_since_.reset();
  upgrade_since_.reset();
  last_upgrade_at_.reset();
  busy_since_.reset();
  busy_ = Duration::zero();
  frames_in_window_ = bytes_in_window_ = 0;
  left_at_bitrate_ = {};
  left_frame_bytes_ = {};
  delta_frame_bytes_ = 0;
  delta_frames_ = 0;
  work_ = media::FrameWorkGovernor(kMainFps, now);
  feeder_.set_frame_rate_ceiling(kMainFps, now);
  stored_capture_work_ = Duration::zero();
  scale_level_ = wanted_level_ = 0;
  scale_for_work_ = false;
  window_started_at_ = now;
  last_output_ = now;
  last_feed_refused_ = false;
  resends_ = 0;
  retry_at_.reset();
  cursor_.reset_shape();
  displays_checked_at_ = now;
  capture_restarting_ = false;
  d_.stats.capturing = true;
}

void MainPicturePipeline::start_capture(std::unique_ptr<media::ScreenCapture> capture, const ParticipantId& switcher,
                                        Instant now) {
  now_ = now;
  auto listed = capture->list_displays();
  const auto captured = capture->captured_display_id();
  reset_capture_state(now);
  capture_ = std::move(capture);

  keep_listed_displays(listed);
  std::optional<DisplayId> current;
  if (captured && lists(listed, *captured))
    current = captured;
  else
    listed.clear();
  bool dirty = false;
  {
    std::lock_guard lock(d_.shared_displays.mutex);
    dirty = d_.shared_displays.table != listed || d_.shared_displays.current != current ||
            (!switcher.empty() && d_.shared_displays.switched_by != switcher);
  }
  // Without a switcher a move to another display is the computer's own.
  if (switcher.empty() && current && displays_.current && *current != *displays_.current &&
      !displays_.switched_by.empty()) {
    displays_.switched_by.clear();
    dirty = true;
  }
  displays_.table = std::move(listed);
  displays_.current = current;
  display_gone_since_.reset();
  if (dirty) displays_.dirty = true;
  if (!switcher.empty()) {
    displays_.switched_by = switcher;
    last_switch_at_ = now;
  }
}

void MainPicturePipeline::stop_capture() {
  drop_capture();
  if (d_.stats.capturing.exchange(false)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(media::elapsed(d_.session_base, now_));
    d_.stats.capture_stopped_ms = static_cast<std::uint64_t>(ms.count());
  }
  publish_paused(d_.pause, kPauseUnspecified, d_.out);
}

void MainPicturePipeline::choose_codec(bool every_peer_av1) {
  if (!capture_) return;
  const bool wanted = every_peer_av1 && !av1_failed_ && capture_->av1_supported();
  if (wanted == use_av1_ && !(encoder_ && encoder_->is_av1() != wanted)) return;
  use_av1_ = wanted;
  d_.stats.av1_in_use = wanted;
  capture_->set_av1(wanted ? 1 : 0);
  encoder_.reset();
  cancel_scale_change();
}

void MainPicturePipeline::cancel_scale_change() {
  held_for_smaller_since_.reset();
  scale_for_work_ = false;
  scale_build_.reset();
  prepared_.reset();
  wanted_level_ = scale_level_;
  overload_since_.reset();
  upgrade_since_.reset();
}

void MainPicturePipeline::drop_encoder_after_failure() {
  encoder_.reset();
  ++d_.stats.encoder_failures;
  if (use_av1_) av1_failed_ = true;
}

MainPicturePipeline::StepEnd MainPicturePipeline::take_frame(media::CapturedFrame frame, Instant now) {
  const std::pair<std::uint32_t, std::uint32_t> size{frame.width, frame.height};
  if (!encoder_ || encoder_->frame_size() != size) {
    std::unique_ptr<media::VideoEncoder> next;
    if (prepared_ && prepared_->frame_size() == size) {
      next = std::move(prepared_);
      // The rate may have moved while it was built.
      (void)next->set_bitrate(main_bitrate_);
    } else {
      if (encoder_) cancel_scale_change();
      media::EncoderSettings settings{0, 0, frame.width, frame.height, kMainFps, main_bitrate_};
      auto built = d_.encoders.start_encoder(*capture_, settings)->take();
      if (!built.ok()) {
        if (use_av1_) {
          ++d_.stats.encoder_failures;
          av1_failed_ = true;
        } else {
          stop_capture();
          retry_at_ = now + kRetryAfter;
        }
        return StepEnd::Skip;
      }
      next = std::move(built).value();
      (void)next->set_bitrate(main_bitrate_);
    }
    encoder_ = std::move(next);
    held_for_smaller_since_.reset();
    last_output_ = now;
    feeder_.clear_feeder();
    last_new_frame_.reset();
  }
  capture_restarting_ = false;
  d_.stats.no_picture = false;
  publish_paused(d_.pause, kPauseUnspecified, d_.out);
  tell_capture_works();
  last_new_frame_ = frame;
  resends_ = 0;
  stored_capture_work_ = frame.capture_work;
  feeder_.store_captured_frame(std::move(frame));
  return StepEnd::Continue;
}

void MainPicturePipeline::picture_step(const PictureRound& round, Instant now) {
  now_ = now;
  if (!capture_) return;
  encode_round(round, now);
  check_display_list(now);
  carry_out_switch(round, now);
}

void MainPicturePipeline::encode_round(const PictureRound& round, Instant now) {
  auto& source = capture_->frame_source();
  const bool work_pending = (encoder_ && encoder_->pending_count() != 0) || feeder_.has_current();
  source.set_wake(wake_fd_);
  const auto called = std::chrono::steady_clock::now();
  auto outcome = source.next_frame(work_pending ? kBusyFrameWait : frame_wait(now));
  if (trace_ && std::holds_alternative<media::CapturedFrame>(outcome))
    trace_->captured(called, std::chrono::steady_clock::now(), std::get<media::CapturedFrame>(outcome));

  if (const auto* failed = std::get_if<media::CaptureError>(&outcome)) {
    const std::string why = failed->text();
    stop_capture();
    retry_at_ = now + kRetryAfter;
    tell_capture_failed(why);
    return;
  }
  if (auto* none = std::get_if<media::NoFrame>(&outcome)) {
    capture_restarting_ = none->reason == media::NoFrameReason::Unavailable;
    d_.stats.no_picture = true;
    publish_paused(d_.pause, none->reason == media::NoFrameReason::Locked ? kPauseLocked : kPauseUnspecified, d_.out);
  } else if (auto* frame = std::get_if<media::CapturedFrame>(&outcome)) {
    if (take_frame(std::move(*frame), now) == StepEnd::Skip) return;
  }

  if (!encoder_) return;
  if (d_.host.check_session_ended()) {
    stop_capture();
    return;
  }
  CursorRound cursor = round.cursor;
  cursor.no_picture = d_.stats.no_picture;
  cursor_.cursor_step(source, cursor, now, d_.out);
  evaluate_scale(now);
  key_frames_and_resends(now);
  if (feed(now) == StepEnd::Skip) return;
  collect_output(round, now);
}

void MainPicturePipeline::check_display_list(Instant now) {
  if (!capture_) return;
  const Duration since = media::elapsed(displays_checked_at_, now);
  if (since < kDisplaysCheckEvery && !(capture_restarting_ && since >= kDisplaysCheckRestarting)) return;
  displays_checked_at_ = now;
  auto listed = capture_->list_displays();
  keep_listed_displays(listed);
  if (!displays_.current) return;
  if (!lists(listed, *displays_.current)) {
    if (listed.empty()) return;
    if (!display_gone_since_) display_gone_since_ = now;
    if (media::elapsed(*display_gone_since_, now) < kDisplayGoneFor) return;
    DisplayId target = listed.front().id;
    for (const auto& d : listed)
      if (d.primary) {
        target = d.id;
        break;
      }
    // The target is checked against the list just read: the old table may not hold it.
    MainDisplays fresh = displays_;
    fresh.table = listed;
    switch_main_display(fresh, *this, d_.captures, target, ParticipantId{}, now);
    return;
  }
  display_gone_since_.reset();
  if (listed.size() == displays_.table.size() && displays_equal(listed, displays_.table, listed.size())) return;
  displays_.table = std::move(listed);
  if (!displays_.dirty) {
    displays_.dirty = true;
    publish_displays(displays_, d_.shared_displays, d_.host, d_.out);
  }
}

void MainPicturePipeline::carry_out_switch(const PictureRound& round, Instant now) {
  if (!capture_ || !pending_switch_) return;
  if (last_switch_at_ && media::elapsed(*last_switch_at_, now) <= kSwitchSpacing) return;
  const PendingSwitch wanted = std::move(*pending_switch_);
  pending_switch_.reset();
  const bool recipient =
      std::find(round.recipients.begin(), round.recipients.end(), wanted.participant) != round.recipients.end();
  const bool lease_allows = !round.lease_holder || *round.lease_holder == wanted.participant;
  if (recipient && lease_allows) switch_main_display(displays_, *this, d_.captures, wanted.display, wanted.participant, now);
}

std::optional<Instant> MainPicturePipeline::next_resend_at() const {
  if (!encoder_ || feeder_.has_current() || !feeder_.has_previous() || !last_new_frame_) return std::nullopt;
  if (encoder_->encoder_info().rate_mode != media::RateMode::ConstantQp && resends_ < kMaxResends)
    return last_new_frame_->captured_at + (resends_ + 1) * kResendStep;
  if (!last_sent_at_) return std::nullopt;
  return *last_sent_at_ + kStillKeepAlive;
}

Duration MainPicturePipeline::frame_wait(Instant now) const {
  const bool still = encoder_ && last_new_frame_ && media::elapsed(last_new_frame_->captured_at, now) >= kStillAfter;
  // Viewers that draw the cursor themselves get its position from the rounds, every 16 ms while
  // it moves and once more when it has rested: until then the rounds stay short. (The first move
  // ends a long wait: the capture stops waiting when the pointer moves in that mode.)
  if (!still || !cursor_.position_at_rest() || key_frame_wanted_ || pending_switch_ || scale_build_ || prepared_ ||
      capture_restarting_ || display_gone_since_ || busy_since_)
    return kFrameWait;
  // Never past the next re-send or display check (by more than the usual round).
  Duration wait = kStillFrameWait;
  if (auto at = next_resend_at()) wait = std::min(wait, media::elapsed(now, *at));
  wait = std::min(wait, media::elapsed(now, displays_checked_at_ + kDisplaysCheckEvery));
  return std::max(wait, kFrameWait);
}

void MainPicturePipeline::key_frames_and_resends(Instant now) {
  if (key_frame_wanted_ &&
      (!last_forced_key_frame_ || media::elapsed(*last_forced_key_frame_, now) >= kKeyFrameSpacing)) {
    key_frame_wanted_ = false;
    last_forced_key_frame_ = now;
    ++d_.stats.key_frames_forced;
    feeder_.reuse_previous_frame();
    return;
  }
  if (encoder_->adapt_quality(now)) {
    feeder_.reuse_previous_frame();
    return;
  }
  // The ten re-sends of a still picture (not at a constant quantiser), then the keep-alive.
  const auto due = next_resend_at();
  if (!due || now < *due) return;
  if (encoder_->encoder_info().rate_mode != media::RateMode::ConstantQp && resends_ < kMaxResends) ++resends_;
  media::CapturedFrame again = *last_new_frame_;
  again.captured_at = now;
  again.capture_work = Duration::zero();
  stored_capture_work_ = Duration::zero();
  feeder_.store_captured_frame(std::move(again));
}

MainPicturePipeline::StepEnd MainPicturePipeline::feed(Instant now) {
  if (held_for_smaller_since_) {
    if (media::elapsed(*held_for_smaller_since_, now) < kHoldForSmaller) return StepEnd::Continue;
    held_for_smaller_since_.reset();
  }
  if (d_.screen_waiting) budget_.note_waiting(d_.screen_waiting());
  if (!budget_.budget_allows_send(now)) {
    feeder_.note_link_busy(now);
    if (feeder_.has_current() && !busy_since_) busy_since_ = now;
    return StepEnd::Continue;
  }
  if (busy_since_) {
    busy_ += media::elapsed(*busy_since_, now);
    busy_since_.reset();
  }
  const auto before = std::chrono::steady_clock::now();
  auto fed = feeder_.feed_next_frame(*encoder_, now);
  if (std::holds_alternative<media::FrameFeeder::Fed>(fed)) {
    const auto after = std::chrono::steady_clock::now();
    // The frame's work: its capture and its encoding (the answer brings the encoded picture).
    work_.note_frame_work(std::exchange(stored_capture_work_, Duration::zero()) + (after - before));
    if (trace_) trace_->fed(before, after);
  }
  if (std::holds_alternative<media::EncoderError>(fed)) {
    drop_encoder_after_failure();
    return StepEnd::Skip;
  }
  if (std::holds_alternative<media::FrameFeeder::NotAccepted>(fed)) last_feed_refused_ = true;
  else if (std::holds_alternative<media::FrameFeeder::Fed>(fed)) last_feed_refused_ = false;
  return StepEnd::Continue;
}

void MainPicturePipeline::collect_output(const PictureRound& round, Instant now) {
  std::vector<media::AccessUnit> units;
  for (;;) {
    auto polled = encoder_->poll_output();
    if (!polled.ok()) {
      drop_encoder_after_failure();
      break;
    }
    if (!polled.value()) break;
    units.push_back(std::move(*polled.value()));
  }
  for (const auto& unit : units) {
    ++frames_in_window_;
    const std::uint64_t sum = std::uint64_t(bytes_in_window_) + unit.data.size();
    bytes_in_window_ = std::uint32_t(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    if (!unit.key) {
      const auto bytes = static_cast<double>(unit.data.size());
      delta_frame_bytes_ = delta_frames_ == 0 ? bytes : 0.75 * delta_frame_bytes_ + 0.25 * bytes;
      delta_frames_ = std::min(delta_frames_ + 1, kFramesForSizeMean);
    }
    feeder_.note_access_unit(unit);
  }
  if (units.empty()) {
    if (!encoder_) return;
    // Outstanding work without output for too long is a stall; an idle encoder is never stalled.
    const bool outstanding = last_feed_refused_ || encoder_->pending_count() != 0;
    if (!outstanding) {
      last_output_ = now;
    } else if (media::elapsed(last_output_, now) > kStallAfter) {
      ++d_.stats.encoder_stalls;
      encoder_.reset();
    }
    return;
  }
  last_output_ = now;
  last_sent_at_ = now;
  std::vector<ParticipantId> recipients;
  for (const auto& p : round.recipients)
    if (round.known_peers.count(p)) recipients.push_back(p);
  if (recipients.empty()) return;
  if (displays_.dirty) publish_displays(displays_, d_.shared_displays, d_.host, d_.out);
  for (const auto& unit : units) budget_.charge_budget(unit.data.size(), now);
  for (auto& unit : units) {
    ++d_.stats.frames_sent;
    if (unit.key) {
      ++d_.stats.key_frames_sent;
      key_frame_wanted_ = false;
    }
    d_.stats.last_width = unit.width;
    d_.stats.last_height = unit.height;
    d_.stats.bytes_sent += unit.data.size();
    if (trace_)
      trace_->sent(unit.captured_at, std::chrono::steady_clock::now(), unit.data.size(), unit.key, unit.width,
                   {main_bitrate_, work_.typical_work(), work_.fps_ceiling()});
    auto frame = std::make_shared<transport::EncodedFrame>();
    frame->data = std::move(unit.data);
    frame->captured = unit.captured_at;
    frame->key_frame = unit.key;
    frame->av1 = unit.av1;
    d_.out.send(transport::TransportCommand{transport::command::SendScreenFrame{recipients, std::move(frame)}});
  }
}

bool MainPicturePipeline::evaluate_frame_work(Instant now) {
  const auto size = work_.evaluate(now);
  feeder_.set_frame_rate_ceiling(work_.fps_ceiling(), now);
  if (size != media::FrameWorkGovernor::Size::Smaller || scale_build_ || prepared_ ||
      scale_level_ + 1 >= kScaleLevels.size())
    return false;
  if (trace_) trace_->step("work", now, scale_level_ + 1, work_.typical_work(), main_bitrate_);
  scale_down(now);
  scale_for_work_ = scale_build_ != nullptr;
  return true;
}

void MainPicturePipeline::scale_down(Instant now) {
  if (delta_frames_ >= kFramesForSizeMean) left_frame_bytes_[scale_level_] = delta_frame_bytes_;
  if (last_upgrade_at_ && media::elapsed(*last_upgrade_at_, now) < kQuickDowngrade)
    upgrade_backoff_ = std::min(upgrade_backoff_ * 2, kMaxBackoff);
  else
    upgrade_backoff_ = kFirstBackoff;
  start_scale_change(scale_level_ + 1);
}

void MainPicturePipeline::evaluate_scale(Instant now) {
  if (evaluate_frame_work(now)) return;
  if (scale_build_) {
    poll_scale_change();
    return;
  }
  if (prepared_) return;
  const Duration length = media::elapsed(window_started_at_, now);
  if (length < 1s) return;
  if (busy_since_) {
    busy_ += media::elapsed(*busy_since_, now);
    busy_since_ = now;
  }
  const double t = seconds_of(length);
  const double r = seconds_of(busy_) / t;
  const double f = frames_in_window_ / t;
  const double b = 8.0 * bytes_in_window_ / t;
  window_started_at_ = now;
  busy_ = Duration::zero();
  frames_in_window_ = bytes_in_window_ = 0;

  if (r >= 0.5 && f < 12) {
    upgrade_since_.reset();
    if (scale_level_ == 2) return;
    if (!overload_since_) overload_since_ = now;
    if (media::elapsed(*overload_since_, now) < kOverloadFor) return;
    left_at_bitrate_[scale_level_] = main_bitrate_;
    if (trace_) trace_->step("overload", now, scale_level_ + 1, work_.typical_work(), main_bitrate_);
    scale_down(now);
    return;
  }
  overload_since_.reset();
  if (scale_level_ == 0) return;
  // The bit rate the achieved one would become at the next larger picture: it grows with the area,
  // or as far as that picture's own frames were when it was left, at the frame rate of now, when
  // that is less (content that moves in part of the screen costs much the same at either size:
  // by the area alone a picture stepped down for its work never came back).
  double e = b * kAreaRatio[scale_level_ - 1] / kAreaRatio[scale_level_];
  if (left_frame_bytes_[scale_level_ - 1] > 0) e = std::min(e, 8.0 * left_frame_bytes_[scale_level_ - 1] * f);
  const double left = left_at_bitrate_[scale_level_ - 1];
  // And the processor must have room for the larger picture's work.
  const bool wanted = r < 0.5 && (e <= 0.7 * main_bitrate_ || (left > 0 && 2 * left <= main_bitrate_)) &&
                      work_.larger_fits(scale_level_, kAreaRatio[scale_level_ - 1] / kAreaRatio[scale_level_], now);
  if (!wanted) {
    upgrade_since_.reset();
    return;
  }
  if (!upgrade_since_) upgrade_since_ = now;
  if (media::elapsed(*upgrade_since_, now) < upgrade_backoff_) return;
  last_upgrade_at_ = now;
  if (trace_) trace_->step("larger", now, scale_level_ - 1, work_.typical_work(), main_bitrate_);
  start_scale_change(scale_level_ - 1);
}

void MainPicturePipeline::start_scale_change(unsigned level) {
  // A change starts a fresh wait for the next one.
  overload_since_.reset();
  upgrade_since_.reset();
  scale_for_work_ = false;
  const auto [num, den] = kScaleLevels[level];
  const auto [w, h] = capture_->frame_source().scaled_size(num, den);
  if (w == 0 || h == 0) return;
  wanted_level_ = level;
  media::EncoderSettings settings{0, 0, w, h, kMainFps, main_bitrate_};
  const auto quality = encoder_->quality_state();
  if (quality.present) {
    settings.qp_set = 1;
    settings.qp = quality.qp + (level < scale_level_ ? 5 : 0);
  }
  scale_build_ = d_.encoders.start_encoder(*capture_, settings);
}

void MainPicturePipeline::poll_scale_change() {
  if (!scale_build_->ready()) return;
  auto built = scale_build_->take();
  scale_build_.reset();
  const bool usable = built.ok() && !(encoder_->encoder_info().hardware && !built.value()->encoder_info().hardware);
  if (usable) {
    const auto [num, den] = kScaleLevels[wanted_level_];
    if (capture_->frame_source().set_scale(num, den).ok()) {
      const unsigned from = std::exchange(scale_level_, wanted_level_);
      prepared_ = std::move(built).value();
      delta_frame_bytes_ = 0;
      delta_frames_ = 0;
      const unsigned larger = std::min(from, scale_level_), smaller = std::max(from, scale_level_);
      work_.size_changed(now_, {from, scale_level_, kAreaRatio[larger] / kAreaRatio[smaller], scale_for_work_});
      scale_for_work_ = false;
      return;
    }
  }
  cancel_scale_change();
}

}  // namespace vq::engine
