#include "vq-engine/media_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_picture.hpp"
#include "vq-engine/customer_host.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EncoderLog;
using testing::FakeEncoder;
using testing::ScriptedCaptureFactory;

// Fake encoders for the threaded starter.
class FakeEncoderFactory : public media::EncoderFactory {
 public:
  FakeEncoderFactory(media::EncoderSettings s, EncoderLog& log) : s_(s), log_(log) {}
  Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> create_encoder() override {
    return std::unique_ptr<media::VideoEncoder>(
        std::make_unique<FakeEncoder>(s_.width, s_.height, std::make_shared<FakeEncoder::Knobs>(), log_));
  }

 private:
  media::EncoderSettings s_;
  EncoderLog& log_;
};

std::optional<std::array<std::uint8_t, 16>> counting_random() {
  static std::atomic<std::uint8_t> n{0};
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = ++n;
  return bytes;
}

// A whole session on a real loopback transport, with a changing fake screen: technicians that
// never answer, answer with garbage, answer properly or leave, and an engine that stops with
// every thread joined whatever state they are in.
TEST(MediaThread, PeersInEveryStateAndAPromptCleanStop) {
  static const media::Instant frame_time = std::chrono::steady_clock::now();
  auto factory = std::make_shared<ScriptedCaptureFactory>(frame_time);
  *factory->displays = {{1, 0, 0, 640, 480, true}};
  factory->changing = true;
  EncoderLog log;

  auto host = std::make_shared<CustomerHost>(media::system_clock(), nullptr);
  host->with_state([](CustomerSessionState& s) {
    s.session.active = true;
    s.session.grants.emplace();
    for (const char* id : {"a", "b", "c"}) {
      s.session.participants.push_back({id, true});
      ASSERT_TRUE(record_consent(*s.session.grants, id, false).ok());
      s.session.grants->grants[id] = GrantRecord{3'600'000, 0, true, false};
    }
  });

  MediaDevices devices;
  devices.captures = factory;
  devices.encoders = [&log](media::ScreenCapture&, const media::EncoderSettings& s) {
    return std::unique_ptr<media::EncoderFactory>(std::make_unique<FakeEncoderFactory>(s, log));
  };
  devices.random = counting_random;
  auto engine = make_session_engine(std::move(devices));
  transport::TransportConfig config;
  config.local_addresses = std::vector<transport::IpAddress>{*transport::IpAddress::parse("127.0.0.1")};
  auto started = transport::start_session_threads(host, std::move(config), std::nullopt, engine.bodies);
  ASSERT_TRUE(started.ok());
  auto threads = std::make_unique<transport::SessionThreads>(std::move(started.value()));
  engine.bodies = {};

  // Waits for the next signal of `kind` to `who`.
  auto next_signal = [&](const ParticipantId& who, SignalKind kind) -> std::optional<OutgoingSignal> {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      OutgoingSignal s;
      if (engine.signals.recv_until(std::chrono::steady_clock::now() + 20ms, s) == transport::RecvStatus::Item &&
          s.participant == who && s.kind == kind)
        return s;
    }
    return std::nullopt;
  };

  auto request_a = next_signal("a", SignalKind::check_request);
  ASSERT_TRUE(request_a.has_value());
  // "b" floods the loop with answers that are not for it, or not answers at all.
  for (int i = 0; i < 2000; ++i) {
    send_media_command(threads->media, media_command::Signal{SignalKind::check_commitment,
                                                              request_a->payload + ":" + std::string(64, 'g'), "b"});
    send_media_command(threads->media, media_command::Signal{SignalKind::sdp_answer, "v=0", "b"});
    send_media_command(threads->media, media_command::Signal{SignalKind::ice_candidate, "{}", "b"});
  }
  // "a" answers properly and is offered a connection; "c" never answers.
  send_media_command(threads->media, media_command::Signal{SignalKind::check_commitment,
                                                            request_a->payload + ":" + std::string(64, 'a'), "a"});
  EXPECT_TRUE(next_signal("a", SignalKind::sdp_offer).has_value());
  // Frames go to the admitted peer; the screen keeps changing.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (engine.shared->picture.frames_sent.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(engine.shared->picture.frames_sent.load(), 0u);
  EXPECT_TRUE(engine.shared->picture.capturing.load());
  // "c" leaves.
  host->with_state([](CustomerSessionState& s) { s.session.participants.pop_back(); });
  send_media_command(threads->media, media_command::Wake{});
  std::this_thread::sleep_for(100ms);

  const auto before = std::chrono::steady_clock::now();
  threads.reset();  // stop, then every engine and transport thread joined
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(engine.shared->picture.capturing.load());
  // The media thread let go of its signal sender.
  OutgoingSignal rest;
  while (engine.signals.try_recv()) {
  }
  EXPECT_EQ(engine.signals.recv_until(std::chrono::steady_clock::now() + 100ms, rest), transport::RecvStatus::Closed);
}

}  // namespace
}  // namespace vq::engine
