/*
 * Captures sound, brings it to stereo at the Opus rate, encodes it in whole frames and sends the
 * packets to whoever listens. Each round does one step: idle, open the source and encoder, or
 * capture and send. Everything that belongs to a running capture lives in one optional, so closing
 * it drops the device, leftover samples and timeline together. A failure closes it and puts off
 * the next attempt; the loop itself goes on.
 */
#include "vq-engine/sound_loop.hpp"

#include <array>
#include <utility>
#include <variant>

namespace vq::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleWait = 50ms;
constexpr auto kRetryAfter = 2s;
constexpr auto kCaptureWait = 20ms;
// How far the audio may fall behind real time before its timeline starts over.
constexpr auto kTimelineSlack = 200ms;

}  // namespace

// Mono is doubled and layouts with more channels keep their first two. An incomplete last frame is
// dropped: 963 samples in six channels give 160 pairs.
std::vector<float> stereo_pairs(std::span<const float> samples, std::uint32_t channels) {
  std::vector<float> out;
  if (channels == 0) return out;
  if (channels == 1) {
    out.reserve(samples.size() * 2);
    for (float s : samples) {
      out.push_back(s);
      out.push_back(s);
    }
    return out;
  }
  const std::size_t frames = samples.size() / channels;
  out.reserve(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    out.push_back(samples[f * channels]);
    out.push_back(samples[f * channels + 1]);
  }
  return out;
}

// Linear interpolation between the previous and the current pair, with the position carried across
// calls so that blocks join without a jump. At half the output rate the step is 0.5, so after a
// previous value of 0 the inputs 10 and 20 become 0, 5, 10, 15.
void SoundResampler::convert(const audio::Samples& in, std::vector<float>& out) {
  const std::vector<float> pairs = stereo_pairs(in.samples, in.channels);
  if (!state_ || state_->rate != in.rate) state_ = State{in.rate, 0, 0.0, {0.0f, 0.0f}};
  // A rate of zero must leave here too: its step would be zero and the loop below would not end.
  if (in.rate == audio::kSoundRate || in.rate == 0) {
    out.insert(out.end(), pairs.begin(), pairs.end());
    return;
  }
  const std::size_t n = pairs.size() / 2;
  if (n == 0) return;
  State& s = *state_;
  const double step = static_cast<double>(in.rate) / audio::kSoundRate;
  while (s.position < n) {
    const float* previous = s.position == 0 ? s.previous : &pairs[(s.position - 1) * 2];
    const float* current = &pairs[s.position * 2];
    const auto t = static_cast<float>(s.fraction);
    for (int c = 0; c < 2; ++c) out.push_back(previous[c] + (current[c] - previous[c]) * t);
    s.fraction += step;
    while (s.fraction >= 1.0) {
      s.fraction -= 1.0;
      ++s.position;
    }
  }
  // The position may lie past the block when the input rate is higher. With a step of 2 and three
  // pairs it ends at 4, so the next block starts at its index 1.
  s.position -= n;
  s.previous[0] = pairs[(n - 1) * 2];
  s.previous[1] = pairs[(n - 1) * 2 + 1];
}

SoundLoop::SoundLoop(Deps deps) : d_(std::move(deps)) {}

SoundLoop::~SoundLoop() { close(); }

void SoundLoop::close() {
  // Source, encoder, pending samples, resampler and timeline go together.
  capture_.reset();
  d_.counters.active.store(false);
}

void SoundLoop::fail() {
  close();
  d_.counters.failures.fetch_add(1);
  // The delay counts from after the close, and round() idles until it has passed.
  retry_at_ = d_.clock.now() + kRetryAfter;
}

// An ended session counts as having no listeners, and the list is then left empty.
bool SoundLoop::nobody_listens(std::vector<ParticipantId>& listeners) {
  if (d_.host.check_session_ended()) return true;
  listeners = d_.host.list_sound_listeners();
  return listeners.empty();
}

void SoundLoop::round() {
  std::vector<ParticipantId> listeners;
  if (nobody_listens(listeners)) {
    if (capture_) close();
    d_.clock.sleep_for(kIdleWait);
    return;
  }
  if (!capture_) {
    if (retry_at_ && d_.clock.now() < *retry_at_) {
      d_.clock.sleep_for(kIdleWait);
      return;
    }
    auto source = d_.sources.make_audio_source();
    if (!source.ok()) return fail();
    auto encoder = d_.encoders ? d_.encoders() : audio::make_opus_encoder();
    if (!encoder.ok()) return fail();  // the source is released here
    capture_.emplace();
    capture_->source = std::move(source).value();
    capture_->encoder = std::move(encoder).value();
    d_.counters.active.store(true);
    // Capturing waits for the next round, so listeners and the stop flag are checked again after
    // the opening.
    return;
  }

  auto captured = capture_->source->capture_audio(kCaptureWait);
  if (std::holds_alternative<audio::CaptureError>(captured)) return fail();
  auto* samples = std::get_if<audio::Samples>(&captured);
  // Neither an error nor samples means that there is nothing to encode this time.
  if (!samples) return;
  auto& pending = capture_->pending;
  capture_->resampler.convert(*samples, pending);
  // Whole frames, oldest first; the rest waits for the next capture.
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t used = 0;
  std::array<std::uint8_t, audio::kMaxOpusPacket> buffer{};
  // With two and a half frames pending, two are encoded and the half stays for the next round.
  for (; pending.size() - used >= audio::kFrameFloats; used += audio::kFrameFloats) {
    auto n = capture_->encoder->encode_opus_frame(
        std::span<const float>(pending.data() + used, audio::kFrameFloats), buffer);
    if (!n.ok()) return fail();  // the batch goes with the capture
    packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(*n, buffer.size())));
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  send(std::move(packets));
}

void SoundLoop::send(std::vector<std::vector<std::uint8_t>> packets) {
  for (auto& packet : packets) {
    std::vector<ParticipantId> listeners;
    // Asked again for each packet, so a listener who leaves in the middle of a batch gets no more
    // of it.
    if (nobody_listens(listeners)) return;  // this packet and the rest of the batch are dropped
    const media::Instant now = d_.clock.now();
    auto& timeline = capture_->timeline;
    std::uint64_t position = 0;
    if (timeline) {
      const auto& [start, next] = *timeline;
      // This is where the packet would end on the timeline. If that is 3.0 s and the clock stands
      // 3.3 s after the start, the slack is exceeded and a new timeline begins at position 0.
      const auto played = std::chrono::microseconds((next + audio::kFrameSamples) * 1'000'000 / audio::kSoundRate);
      if (now > start + played + kTimelineSlack)
        timeline.reset();  // fallen behind real time: start over
      else
        position = next;
    }
    if (!timeline) timeline.emplace(now, 0);
    AudioFrame frame{std::move(packet), timeline->first, position};
    d_.sink.send_audio_frame(frame, listeners);
    timeline->second = position + audio::kFrameSamples;
    d_.counters.frames_sent.fetch_add(1);
  }
}

void run_sound_loop(SoundLoop& loop, const std::atomic<bool>& stop) {
  while (!stop.load()) loop.round();
  // Releases the capture on the thread that ran the loop and clears the active flag.
  loop.close();
}

}  // namespace vq::engine
