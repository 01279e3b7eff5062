#include "vq-engine/sound_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numeric>

#include "../../vq-core/tests/running_threads.hpp"
#include "recording_host.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-engine/sound_thread.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
using audio::Captured;
using audio::Samples;
using testing::RecordingHost;

// Sound as a script on the virtual clock: each capture takes 20 ms; with nothing scripted the
// whole wait passes without data.
struct SourceScript {
  media::ManualClock& clock;
  std::deque<Captured> next;
  int opened = 0, alive = 0;
  std::deque<std::string> open_errors;  // consumed one per opening
};

class FakeSource final : public audio::AudioSource {
 public:
  explicit FakeSource(SourceScript& s) : s_(s) { ++s_.alive; }
  ~FakeSource() override { --s_.alive; }
  Captured capture_audio(std::chrono::milliseconds timeout) override {
    if (s_.next.empty()) {
      s_.clock.advance(timeout);
      return audio::Nothing{};
    }
    auto c = std::move(s_.next.front());
    s_.next.pop_front();
    s_.clock.advance(20ms);
    return c;
  }

 private:
  SourceScript& s_;
};

class FakeFactory final : public audio::AudioSourceFactory {
 public:
  explicit FakeFactory(SourceScript& s) : s_(s) {}
  Result<std::unique_ptr<audio::AudioSource>, std::string> make_audio_source() override {
    ++s_.opened;
    if (!s_.open_errors.empty()) {
      auto e = s_.open_errors.front();
      s_.open_errors.pop_front();
      if (!e.empty()) return err(e);
    }
    return std::unique_ptr<audio::AudioSource>(std::make_unique<FakeSource>(s_));
  }

 private:
  SourceScript& s_;
};

// Keeps every frame it is given; the packet is the frame's number, and fails when told.
struct EncoderScript {
  std::vector<std::vector<float>> frames;
  int fail_at = -1;  // the number of the frame that fails, counted over all encoders
  int made = 0;
  bool refuse_to_make = false;
};
class FakeEncoder final : public audio::OpusFrameEncoder {
 public:
  explicit FakeEncoder(EncoderScript& s) : s_(s) {}
  Result<std::size_t, std::string> encode_opus_frame(std::span<const float> samples,
                                                     std::span<std::uint8_t> out) override {
    if (samples.size() != audio::kFrameFloats) return err(std::string("size"));
    const int n = static_cast<int>(s_.frames.size());
    s_.frames.emplace_back(samples.begin(), samples.end());
    if (n == s_.fail_at) return err(std::string("encode: broken"));
    out[0] = static_cast<std::uint8_t>(n);
    return std::size_t{1};
  }

 private:
  EncoderScript& s_;
};

struct Sent {
  std::uint8_t packet;
  media::Instant start;
  std::uint64_t position;
  std::vector<ParticipantId> listeners;
};
struct CollectingSink final : AudioSink {
  std::vector<Sent> sent;
  void send_audio_frame(const AudioFrame& f, const std::vector<ParticipantId>& listeners) override {
    ASSERT_EQ(f.packet.size(), 1u);
    sent.push_back({f.packet[0], f.timeline_start, f.position, listeners});
  }
};

// `pairs` stereo pairs at 48 kHz counting up from `from` (left n, right -n).
Samples counting(std::size_t pairs, float from = 0, std::uint32_t rate = 48'000) {
  Samples s{{}, 2, rate};
  for (std::size_t i = 0; i < pairs; ++i) {
    s.samples.push_back(from + static_cast<float>(i));
    s.samples.push_back(-(from + static_cast<float>(i)));
  }
  return s;
}

struct Rig {
  media::ManualClock clock;
  SourceScript script{clock, {}, 0, 0, {}};
  FakeFactory factory{script};
  EncoderScript encoder;
  CollectingSink sink;
  RecordingHost host;
  SoundCounters counters;
  SoundLoop loop{SoundLoop::Deps{host, factory,
                                 [this]() -> Result<std::unique_ptr<audio::OpusFrameEncoder>, std::string> {
                                   ++encoder.made;
                                   if (encoder.refuse_to_make) return err(std::string("create: no"));
                                   return std::unique_ptr<audio::OpusFrameEncoder>(std::make_unique<FakeEncoder>(encoder));
                                 },
                                 sink, counters, clock}};
  Rig() { host.sound_listeners = {"a"}; }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) loop.round();
  }
};

// Nobody listening: nothing is opened; the first listener opens the capture within one round,
// and it closes (the source released) when the listeners go or the session ends.
TEST(SoundLoop, OpenOnlyWhileSomeoneListens) {
  Rig r;
  r.host.sound_listeners.clear();
  const auto t0 = r.clock.now();
  r.rounds(5);
  EXPECT_EQ(r.script.opened, 0);
  EXPECT_EQ(r.clock.now() - t0, 250ms);  // 50 ms idle waits
  EXPECT_FALSE(r.counters.active.load());

  r.host.sound_listeners = {"a", "b"};
  r.rounds(1);
  EXPECT_EQ(r.script.opened, 1);
  EXPECT_EQ(r.script.alive, 1);
  EXPECT_TRUE(r.counters.active.load());
  r.script.next.push_back(counting(960));
  r.rounds(1);
  ASSERT_EQ(r.sink.sent.size(), 1u);
  EXPECT_EQ(r.sink.sent[0].listeners, (std::vector<ParticipantId>{"a", "b"}));

  r.host.sound_listeners.clear();
  r.rounds(1);
  EXPECT_EQ(r.script.alive, 0);
  EXPECT_FALSE(r.counters.active.load());

  r.host.sound_listeners = {"a"};
  r.rounds(1);
  EXPECT_EQ(r.script.opened, 2);
  r.host.ended = true;
  r.rounds(3);
  EXPECT_EQ(r.script.alive, 0);
  EXPECT_EQ(r.script.opened, 2);
  EXPECT_EQ(r.counters.failures.load(), 0u);

  // A stopped thread closes its capture.
  r.host.ended = false;
  r.rounds(1);
  EXPECT_EQ(r.script.alive, 1);
  std::atomic<bool> stop{true};
  run_sound_loop(r.loop, stop);
  EXPECT_EQ(r.script.alive, 0);
  EXPECT_FALSE(r.counters.active.load());
}

// Samples are cut into frames of 960 pairs, oldest first and without a gap; what does not
// fill a frame waits for the next capture. One opening is one timeline.
TEST(SoundLoop, WholeFramesInOrderTheRestPending) {
  Rig r;
  r.rounds(1);  // open
  r.script.next = {counting(1000, 0), counting(500, 1000), counting(420, 1500), counting(2000, 1920)};
  r.rounds(4);
  ASSERT_EQ(r.encoder.frames.size(), 4u);  // 3920 pairs: 4 frames, the last 80 pairs pending
  std::vector<float> all;
  for (auto& f : r.encoder.frames) all.insert(all.end(), f.begin(), f.end());
  EXPECT_EQ(all, counting(3840).samples);
  ASSERT_EQ(r.sink.sent.size(), 4u);
  for (std::size_t i = 0; i < r.sink.sent.size(); ++i) {
    EXPECT_EQ(r.sink.sent[i].packet, i);
    EXPECT_EQ(r.sink.sent[i].position, 960 * i);
    EXPECT_EQ(r.sink.sent[i].start, r.sink.sent[0].start);
  }
  EXPECT_EQ(r.counters.frames_sent.load(), 4u);
  // A new opening drops what was pending and starts a new timeline.
  r.host.sound_listeners.clear();
  r.rounds(1);
  r.host.sound_listeners = {"a"};
  r.rounds(1);
  r.script.next = {counting(960, 5000)};
  r.rounds(1);
  ASSERT_EQ(r.sink.sent.size(), 5u);
  EXPECT_EQ(r.encoder.frames.back(), counting(960, 5000).samples);
  EXPECT_EQ(r.sink.sent[4].position, 0u);
  EXPECT_GT(r.sink.sent[4].start, r.sink.sent[0].start);
}

// The timeline restarts only when the audio falls more than 200 ms behind real time.
TEST(SoundLoop, TimelineRestartsAfterFallingBehind) {
  struct Case {
    std::chrono::milliseconds gap;
    bool restarts;
  };
  // The second frame ends 40 ms after the start; it is sent one capture (20 ms) after the gap.
  for (const Case c : {Case{0ms, false}, Case{220ms, false}, Case{221ms, true}, Case{2s, true}}) {
    Rig r;
    r.rounds(1);
    r.script.next = {counting(960)};
    r.rounds(1);
    r.clock.advance(c.gap);
    r.script.next = {counting(960)};
    r.rounds(1);
    ASSERT_EQ(r.sink.sent.size(), 2u);
    EXPECT_EQ(r.sink.sent[1].position, c.restarts ? 0u : 960u) << c.gap.count();
    EXPECT_EQ(r.sink.sent[1].start == r.sink.sent[0].start, !c.restarts) << c.gap.count();
  }
}

// Any failure closes the capture, counts once and waits 2 s before the next opening.
TEST(SoundLoop, FailuresRetryAfterTwoSeconds) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool opened_first;  // the failure comes after a successful opening
  };
  const std::vector<Case> cases = {
      {"source does not open", [](Rig& r) { r.script.open_errors = {"default output: none"}; }, false},
      {"encoder cannot be made", [](Rig& r) { r.encoder.refuse_to_make = true; }, false},
      {"capture error", [](Rig& r) { r.script.next = {audio::CaptureError{"read: gone"}}; }, true},
      {"encoder error", [](Rig& r) { r.encoder.fail_at = 1; r.script.next = {counting(960 * 3)}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.arrange(r);
    r.rounds(c.opened_first ? 2 : 1);
    EXPECT_EQ(r.counters.failures.load(), 1u);
    EXPECT_EQ(r.script.alive, 0);
    EXPECT_FALSE(r.counters.active.load());
    EXPECT_TRUE(r.sink.sent.empty());  // an encoder error drops the whole batch
    const int opened = r.script.opened;
    const auto failed_at = r.clock.now();
    r.encoder.refuse_to_make = false;
    while (r.script.opened == opened) r.loop.round();
    EXPECT_EQ(r.clock.now() - failed_at, 2s);  // 40 idle waits of 50 ms
    EXPECT_EQ(r.script.alive, 1);
    EXPECT_TRUE(r.counters.active.load());
    EXPECT_EQ(r.counters.failures.load(), 1u);
  }
  // A source that never opens is tried every 2 s, one failure each.
  Rig r;
  r.script.open_errors = {"a", "b", "c", "d"};
  const auto t0 = r.clock.now();
  while (r.script.opened < 4) r.loop.round();
  EXPECT_EQ(r.counters.failures.load(), 4u);
  EXPECT_EQ(r.clock.now() - t0, 6s);
}

// The listeners are asked again for every packet; when the last one goes, the rest of the
// batch is dropped.
TEST(SoundLoop, ListenersReadPerPacket) {
  struct ShrinkingHost : RecordingHost {
    int calls = 0;
    std::vector<ParticipantId> list_sound_listeners() override {
      ++calls;
      if (calls <= 3) return {"a", "b"};
      if (calls == 4) return {"b"};
      return {};
    }
  };
  media::ManualClock clock;
  SourceScript script{clock, {counting(960 * 4)}, 0, 0, {}};
  FakeFactory factory(script);
  EncoderScript encoder;
  CollectingSink sink;
  ShrinkingHost host;
  SoundCounters counters;
  SoundLoop loop(SoundLoop::Deps{host, factory,
                                 [&]() -> Result<std::unique_ptr<audio::OpusFrameEncoder>, std::string> {
                                   return std::unique_ptr<audio::OpusFrameEncoder>(std::make_unique<FakeEncoder>(encoder));
                                 },
                                 sink, counters, clock});
  loop.round();  // open (call 1)
  loop.round();  // capture (2); packets 0, 1 (3, 4); packet 2 finds nobody (5)
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].listeners, (std::vector<ParticipantId>{"a", "b"}));
  EXPECT_EQ(sink.sent[1].listeners, (std::vector<ParticipantId>{"b"}));
  EXPECT_EQ(encoder.frames.size(), 4u);
  EXPECT_EQ(counters.frames_sent.load(), 2u);
}

// Mono is doubled, more channels give their first two, a partial frame is dropped; other rates
// are interpolated to 48 kHz with the position carried across batches.
TEST(SoundResampler, ChannelsAndRates) {
  struct Case {
    std::vector<float> in;
    std::uint32_t channels;
    std::vector<float> pairs;
  };
  for (const auto& c : std::vector<Case>{{{1, 2, 3}, 0, {}},
                                         {{1, 2}, 1, {1, 1, 2, 2}},
                                         {{1, 2, 3, 4}, 2, {1, 2, 3, 4}},
                                         {{1, 2, 3, 4, 5}, 2, {1, 2, 3, 4}},
                                         {{1, 2, 3, 4, 5, 6, 7}, 3, {1, 2, 4, 5}}}) {
    EXPECT_EQ(stereo_pairs(c.in, c.channels), c.pairs) << c.channels << " channels";
    SoundResampler r;
    std::vector<float> out;
    r.convert(Samples{c.in, c.channels, 48'000}, out);
    EXPECT_EQ(out, c.pairs);
  }

  // 441 mono samples at 44.1 kHz are about 480 pairs.
  {
    SoundResampler r;
    std::vector<float> out;
    std::vector<float> ramp(441);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    r.convert(Samples{ramp, 1, 44'100}, out);
    EXPECT_NEAR(static_cast<double>(out.size()) / 2, 480, 1);
    // A ramp stays a ramp: each pair is the interpolated position, left equals right.
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      EXPECT_EQ(out[2 * i], out[2 * i + 1]);
      if (i * 44'100 < 48'000) continue;  // before the first sample: from silence
      EXPECT_NEAR(out[2 * i], static_cast<double>(i) * 44'100 / 48'000 - 1, 1e-3) << i;
    }
  }

  // Batches of any size give what one batch gives: nothing lost or repeated at the borders.
  for (std::uint32_t rate : {44'100u, 32'000u, 96'000u}) {
    const Samples whole = counting(3000, 0, rate);
    SoundResampler one, many;
    std::vector<float> a, b;
    one.convert(whole, a);
    std::size_t at = 0;
    for (std::size_t size : {1u, 7u, 441u, 0u, 960u, 1000u, 591u}) {
      Samples part{{whole.samples.begin() + 2 * at, whole.samples.begin() + 2 * (at + size)}, 2, rate};
      many.convert(part, b);
      at += size;
    }
    ASSERT_EQ(at, 3000u);
    EXPECT_EQ(a, b) << rate;
    EXPECT_NEAR(static_cast<double>(a.size()) / 2, 3000.0 * 48'000 / rate, 2) << rate;
  }

  // A change of rate starts over from silence.
  SoundResampler r;
  std::vector<float> out;
  r.convert(counting(10, 100, 44'100), out);
  out.clear();
  r.convert(counting(10, 100, 32'000), out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], 0.0f);
}

// The sink hands the transport one shared frame per packet with its timeline.
TEST(TransportAudioSink, SendAudioWithThePacketsPlace) {
  auto [tx, rx] = transport::unbounded_channel<transport::DriverInput>();
  TransportAudioSink sink(tx);
  const media::Instant start = std::chrono::steady_clock::now();
  sink.send_audio_frame(AudioFrame{{1, 2, 3}, start, 1920}, {"a", "b"});
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  auto* command = std::get_if<transport::TransportCommand>(&*got);
  ASSERT_NE(command, nullptr);
  auto* audio = std::get_if<transport::command::SendAudio>(command);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->peers, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(audio->frame);
  EXPECT_EQ(audio->frame->data, (transport::Bytes{1, 2, 3}));
  EXPECT_EQ(audio->frame->captured, start);
  EXPECT_EQ(audio->frame->sample_offset, 1920u);
}

// "vq-sound" runs under its name until it is stopped.
TEST(SoundThread, RunsUnderItsNameUntilStopped) {
  media::ManualClock clock;
  SourceScript script{clock, {}, 0, 0, {}};
  auto [out, driver] = transport::unbounded_channel<transport::DriverInput>();
  SoundDevices devices;
  devices.sources = std::make_shared<FakeFactory>(script);
  SoundThread thread(std::move(devices), std::make_shared<RecordingHost>(), out, std::make_shared<SoundCounters>());
  const auto name = core::thread_name::kSound.view();
  EXPECT_EQ(core::testing::threads_named(name, 1), 1u);
  thread.stop();
  EXPECT_EQ(core::testing::threads_named(name, 0), 0u);
}

}  // namespace
}  // namespace vq::engine
