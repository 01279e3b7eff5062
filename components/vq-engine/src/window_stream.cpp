/*
 * Streams one display to its viewers on the calling thread, from opening the capture to sending
 * encoded frames. Each turn of the loop applies bitrate changes, waits briefly for a captured
 * frame, feeds the encoder as far as the send budget allows, then collects its output and sends
 * it. The control object is the shared link to the outside: it brings the stop, hold, bitrate, key
 * frame and viewer settings in and takes the failure status out. Capture errors and a missing
 * hardware encoder end the stream, while an encoder that fails later is replaced.
 */
#include "vq-engine/window_stream.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "vq-encode/rate_control.hpp"
#include "vq-encode/threaded_encoder.hpp"
#include "vq-engine/main_picture.hpp"

namespace vq::engine {

namespace {

using namespace std::chrono_literals;
using media::Duration;
using media::Instant;

constexpr Duration kIdleSleep = 20ms;
constexpr Duration kBusyWait = 1ms;
constexpr Duration kIdleWait = 16ms;
constexpr Duration kStallAfter = 1s;

// The thread's hold on the live-stream counter: taken by the starter, given back at the end.
struct LiveCount {
  std::shared_ptr<std::atomic<std::uint32_t>> counter;
  ~LiveCount() {
    if (counter) counter->fetch_sub(1);
  }
};

}  // namespace

// One frame a second for each 50,000 bit/s between the limits: 500,000 gives 10 and 1,000,000
// gives 20, if kWindowMaxFps allows it.
std::uint32_t window_frame_rate(std::uint32_t bitrate) {
  if (bitrate >= 1'500'000) return kWindowMaxFps;
  if (bitrate < 500'000) return 10;
  return std::min<std::uint32_t>(bitrate / 50'000, kWindowMaxFps);
}

WindowEncoderMaker threaded_window_encoders(
    std::function<std::unique_ptr<media::EncoderFactory>(media::ScreenCapture&, const media::EncoderSettings&)> make) {
  return [make = std::move(make)](media::ScreenCapture& capture, const media::EncoderSettings& settings)
             -> Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> {
    auto factory = make(capture, settings);
    // No factory is reported as having no encoder, which ends the stream that asked.
    if (!factory) return err(media::EncoderError::no_encoder());
    return media::wait_encoder_ready(media::spawn_encoder_thread(std::move(factory)));
  };
}

void run_window_stream(WindowStreamArgs args) {
  // Given back in reverse order at the end: the encoder and capture first, then the done
  // signal, then the live count.
  LiveCount live{std::move(args.live_streams)};
  StreamDoneSender done = std::move(args.done);
  // The control object must be present, as it is used without a check; the clock, host, picture
  // and counters may be missing.
  auto& control = *args.control;
  auto clock = args.clock ? args.clock : media::system_clock();

  // Earlier streams get time to finish before this one opens its capture. Each wait has a limit,
  // so one that hangs cannot block this stream forever.
  for (const auto& earlier : args.predecessors)
    if (earlier) earlier->wait_for(kPredecessorWait);
  args.predecessors.clear();

  auto opened = args.captures ? args.captures->open_screen_capture(args.display)
                              : Result<std::unique_ptr<media::ScreenCapture>, std::string>(err(std::string("no capture")));
  // A capture that opened a different display is refused as well, so viewers are not shown the
  // wrong one.
  if (!opened.ok() || !opened.value() || opened.value()->captured_display_id() != std::optional(args.display)) {
    control.set_status(kStreamFailedCapture);
    return;
  }
  std::unique_ptr<media::ScreenCapture> capture = std::move(opened).value();
  capture->set_av1(0);  // window streams are always H.264

  std::uint32_t applied = control.bitrate.load();
  const std::uint32_t rate = window_frame_rate(applied);
  media::FrameFeeder feeder(kWindowMaxFps, media::interval_for_rate(rate), applied);
  media::SendBudget budget(applied, clock->now());
  std::unique_ptr<media::VideoEncoder> encoder;
  Instant last_output = clock->now();

  auto session_over = [&] { return args.host && args.host->check_session_ended(); };
  // Paused while on hold, while the main picture is not live, or once the session has ended. An
  // ended session does not leave the loop; only the stop flag or a failure does.
  auto idle = [&] {
    if (control.hold.load()) return true;
    if (args.picture && (!args.picture->capturing.load() || args.picture->no_picture.load())) return true;
    return session_over();
  };

  while (!control.stop.load()) {
    if (idle()) {
      feeder.clear_feeder();
      // The request stays set through the pause and is taken up by the first turn with an encoder
      // afterwards.
      control.key_frame_request.store(true);
      clock->sleep_for(kIdleSleep);
      continue;
    }
    Instant now = clock->now();
    // The feeder, the budget and the encoder must all follow the same rate. The encoder's answer
    // is ignored, and an encoder made later starts with the applied value.
    if (const auto b = control.bitrate.load(); b != applied) {
      applied = b;
      feeder.set_feeder_bitrate(b, now);
      budget.set_budget_rate(b, now);
      if (encoder) (void)encoder->set_bitrate(b);
    }

    const bool in_flight = encoder && encoder->pending_count() != 0;
    // With a frame held or output pending the wait is short, so that feeding and polling below are
    // not held up by a still screen.
    const Duration wait = in_flight || feeder.has_current() ? kBusyWait : kIdleWait;
    auto outcome = capture->frame_source().next_frame(wait);
    if (std::holds_alternative<media::CaptureError>(outcome)) {
      control.set_status(kStreamFailedCapture);
      return;
    }
    if (auto* frame = std::get_if<media::CapturedFrame>(&outcome)) {
      // The encoder is made for one frame size, so the first frame and each change of size build a
      // new one.
      if (!encoder || encoder->frame_size() != std::make_pair(frame->width, frame->height)) {
        encoder.reset();
        media::EncoderSettings settings;
        settings.width = frame->width;
        settings.height = frame->height;
        settings.fps = kWindowMaxFps;
        settings.bitrate = applied;
        auto made = args.encoders ? args.encoders(*capture, settings)
                                  : Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError>(
                                        err(media::EncoderError::no_encoder()));
        // Software encoders are turned down too, and the stream ends with this status.
        if (!made.ok() || !made.value() || !made.value()->encoder_info().hardware) {
          control.set_status(kStreamNoEncoder);
          return;
        }
        encoder = std::move(made).value();
        feeder.clear_feeder();
        // The stall timer starts afresh, or the time before this encoder existed would count
        // against it.
        last_output = clock->now();
      }
      feeder.store_captured_frame(std::move(*frame));
    }

    if (encoder) {
      now = clock->now();
      // The exchange takes each request once. It happens only with an encoder present, so an
      // earlier request is kept until there is one.
      if (control.key_frame_request.exchange(false)) feeder.reuse_previous_frame();
      if (budget.budget_allows_send(now)) {
        auto fed = feeder.feed_next_frame(*encoder, now);
        // An error here costs the encoder but not the stream; the next captured frame creates
        // another.
        if (std::holds_alternative<media::EncoderError>(fed)) encoder.reset();
      } else {
        feeder.note_link_busy(now);
      }
      std::vector<media::AccessUnit> units;
      // Takes all the output that is ready. An error also discards the units collected in this
      // turn.
      while (encoder) {
        auto polled = encoder->poll_output();
        if (!polled.ok()) {
          encoder.reset();
          units.clear();
          break;
        }
        if (!polled.value()) break;
        units.push_back(std::move(*polled.value()));
      }
      if (!units.empty()) {
        // Only real output moves this time on. An encoder with work pending and no output for more
        // than kStallAfter is dropped below.
        last_output = now;
        for (const auto& unit : units) {
          feeder.note_access_unit(unit);
          // Charged before the data is moved out below, when its size would be lost. Output that
          // finds no viewer is charged as well.
          budget.charge_budget(unit.data.size(), now);
        }
        std::vector<std::pair<std::string, std::uint64_t>> targets;
        if (!session_over()) {
          // A viewer must have asked for the stream and still be allowed by the host, which is
          // checked for each batch. Without a host nobody is allowed, so nothing is sent.
          const auto allowed = args.host ? args.host->list_window_viewers() : std::vector<ParticipantId>{};
          for (const auto& v : control.viewers())
            if (std::find(allowed.begin(), allowed.end(), v.participant) != allowed.end())
              targets.emplace_back(v.participant, v.slot);
        }
        if (!targets.empty()) {
          for (auto& unit : units) {
            // One shared frame serves all targets, so the data is moved once and not copied for
            // each viewer.
            auto frame = std::make_shared<transport::EncodedFrame>();
            frame->data = std::move(unit.data);
            frame->captured = unit.captured_at;
            frame->key_frame = unit.key;
            args.out.send(transport::DriverInput{
                transport::TransportCommand{transport::command::SendWindowFrame{targets, std::move(frame), args.display}}});
            if (args.frames_sent) args.frames_sent->fetch_add(1);
          }
        }
      } else if (encoder && encoder->pending_count() != 0 && media::elapsed(last_output, now) > kStallAfter) {
        encoder.reset();  // the next captured frame makes a new one
      }
    }
  }
}

}  // namespace vq::engine
