#include "vq-engine/media_loop.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "fake_picture.hpp"
#include "recording_host.hpp"
#include "vq-engine/relayed_signals.hpp"
#include "vq-transport/channel.hpp"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
using media::Instant;
using testing::FakeStarter;
using testing::RecordingHost;
using testing::ScriptedCaptureFactory;
using transport::DriverInput;
namespace cmd = transport::command;
namespace ev = transport::event;

// One media loop over fakes, stepped by the test on a virtual clock.
struct LoopRig : testing::PictureBench {
  BitrateShares bitrates;
  SignalShares shares;
  transport::Sender<OutgoingSignal> signal_tx;
  transport::Receiver<OutgoingSignal> signals;
  std::unique_ptr<PeerAdmission> admission;
  std::unique_ptr<MainPicturePipeline> picture;
  std::unique_ptr<MediaLoop> loop;

  LoopRig() {
    auto [stx, srx] = transport::unbounded_channel<OutgoingSignal>();
    signal_tx = stx;
    signals = std::move(srx);
    *factory.displays = {{1, 0, 0, 1920, 1080, true}};
    admission = std::make_unique<PeerAdmission>(
        host, out, signal_tx, [] { return std::optional<std::array<std::uint8_t, 16>>(std::array<std::uint8_t, 16>{}); });
    picture = std::make_unique<MainPicturePipeline>(deps(), now);
    loop = std::make_unique<MediaLoop>(MediaLoop::Deps{host, out, signal_tx, *admission, *picture, nullptr, nullptr, nullptr, &bitrates, &shares});
  }
  void round(std::chrono::milliseconds advance = 20ms) {
    now += advance;
    loop->begin_round(now);
    loop->picture_round(now);
  }
  // Admits `p` without a commitment (5 s after its check request).
  void admit(const ParticipantId& p) {
    host.recipients.push_back(p);
    round();
    round(5001ms);
    ASSERT_TRUE(admission->known_peers().count(p));
    drain();
    while (signals.try_recv()) {
    }
  }
  std::vector<transport::TransportCommand> drain() {
    std::vector<transport::TransportCommand> c;
    while (auto item = sent.try_recv())
      if (auto* command = std::get_if<transport::TransportCommand>(&*item))
        if (!std::holds_alternative<cmd::SendScreenFrame>(*command) &&
            !std::holds_alternative<cmd::BroadcastControl>(*command))
          c.push_back(*command);
    return c;
  }
};

TEST(MediaLoop, RecipientsAreSortedWithoutRepeatsAndOpenTheCapture) {
  LoopRig rig;
  rig.round();
  EXPECT_FALSE(rig.picture->has_capture());
  EXPECT_EQ(rig.loop->command_deadline(rig.now), rig.now + 20ms);

  rig.host.recipients = {"b", "a", "b"};
  rig.round();
  EXPECT_EQ(rig.loop->recipients(), (std::vector<ParticipantId>{"a", "b"}));
  EXPECT_TRUE(rig.picture->has_capture());
  EXPECT_EQ(rig.loop->command_deadline(rig.now), rig.now);

  rig.host.ended = true;  // an ended session has no recipients: the capture stops
  rig.round();
  EXPECT_TRUE(rig.loop->recipients().empty());
  EXPECT_FALSE(rig.picture->has_capture());
  EXPECT_FALSE(rig.stats.capturing);
}

TEST(MediaLoop, FailedOpeningIsRetriedAfterTwoSeconds) {
  LoopRig rig;
  rig.factory.failing = {1};
  rig.host.recipients = {"a"};
  rig.round();
  ASSERT_EQ(rig.factory.opened.size(), 1u);
  const Instant failed = rig.now;
  while (rig.now + 20ms < failed + 2s) rig.round();
  EXPECT_EQ(rig.factory.opened.size(), 1u);
  rig.factory.failing.clear();
  rig.round(40ms);
  EXPECT_EQ(rig.factory.opened.size(), 2u);
  EXPECT_TRUE(rig.picture->has_capture());
}

// Answers and candidates reach the transport only for admitted peers that are still recipients;
// offers and check requests from a viewer are never taken.
TEST(MediaLoop, SignalsOfViewers) {
  struct Case {
    SignalKind kind;
    ParticipantId from;
    std::optional<transport::TransportCommand> expected;
  };
  const Case cases[] = {
      {SignalKind::sdp_answer, "known", cmd::ApplyAnswer{"known", "x"}},
      {SignalKind::ice_candidate, "known", cmd::AddRemoteCandidate{"known", "x"}},
      {SignalKind::sdp_answer, "waiting", std::nullopt},    // not yet a peer
      {SignalKind::ice_candidate, "gone", std::nullopt},    // was a peer, no longer a recipient
      {SignalKind::sdp_offer, "known", std::nullopt},
      {SignalKind::check_request, "known", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopRig rig;
    rig.admit("known");
    rig.admit("gone");
    rig.host.recipients = {"known", "waiting"};
    rig.round();  // "gone" departs, "waiting" is asked for its commitment
    rig.drain();
    ASSERT_TRUE(rig.loop->handle_command(media_command::Signal{c.kind, "x", c.from}, rig.now));
    auto commands = rig.drain();
    if (c.expected) {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0].index(), c.expected->index());
      if (auto* a = std::get_if<cmd::ApplyAnswer>(&commands[0])) {
        EXPECT_EQ(a->peer, "known");
      }
      if (auto* a = std::get_if<cmd::AddRemoteCandidate>(&commands[0])) {
        EXPECT_EQ(a->peer, "known");
      }
    } else {
      EXPECT_TRUE(commands.empty()) << int(c.kind) << " " << c.from;
    }
  }
}

TEST(MediaLoop, CommandsReachTheTransportAndStopEndsTheLoop) {
  LoopRig rig;
  EXPECT_TRUE(rig.loop->handle_command(media_command::IceServers{{transport::IceServer{}}}, rig.now));
  EXPECT_TRUE(rig.loop->handle_command(media_command::LocalAddresses{}, rig.now));
  EXPECT_TRUE(rig.loop->handle_command(media_command::Wake{}, rig.now));
  EXPECT_TRUE(rig.loop->handle_command(media_command::RestartPeers{}, rig.now));
  auto commands = rig.drain();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<cmd::SetIceServers>(commands[0]));
  EXPECT_EQ(std::get<cmd::SetIceServers>(commands[0]).servers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::SetLocalAddresses>(commands[1]));
  EXPECT_TRUE(std::holds_alternative<cmd::RestartPeers>(commands[2]));
  EXPECT_FALSE(rig.loop->handle_command(media_command::Stop{}, rig.now));
}

TEST(MediaLoop, RestartForgetsPendingChecks) {
  LoopRig rig;
  rig.host.recipients = {"a"};
  rig.round();
  ASSERT_TRUE(rig.admission->pending("a"));
  rig.loop->handle_command(media_command::RestartPeers{}, rig.now);
  EXPECT_FALSE(rig.admission->pending("a"));
}

TEST(MediaLoop, TransportEvents) {
  LoopRig rig;
  rig.admit("a");
  rig.loop->handle_event(ev::LocalOffer{"a", "offer"}, rig.now);
  rig.loop->handle_event(ev::LocalCandidate{"a", "cand"}, rig.now);
  EXPECT_EQ(rig.signals.try_recv(), (OutgoingSignal{"a", SignalKind::sdp_offer, "offer"}));
  EXPECT_EQ(rig.signals.try_recv(), (OutgoingSignal{"a", SignalKind::ice_candidate, "cand"}));

  rig.loop->handle_event(ev::PeerConnected{"a", true}, rig.now);
  EXPECT_EQ(rig.loop->connected(), (std::map<ParticipantId, bool>{{"a", true}}));
  rig.loop->handle_event(ev::PeerConnected{"a", false}, rig.now);
  EXPECT_EQ(rig.loop->connected(), (std::map<ParticipantId, bool>{{"a", false}}));

  rig.loop->handle_event(ev::KeyFrameRequest{}, rig.now);
  EXPECT_TRUE(rig.picture->key_frame_wanted());

  rig.loop->handle_event(ev::TargetBitrate{3'000'001}, rig.now);
  EXPECT_EQ(rig.loop->target_bitrate(), 3'000'001u);
  EXPECT_EQ(rig.picture->main_bitrate(), 3'000'000u);

  rig.loop->handle_event(ev::PeerClosed{"a", "gone"}, rig.now);
  EXPECT_TRUE(rig.loop->connected().empty());
  EXPECT_FALSE(rig.admission->known_peers().count("a"));
  // No new check request during the next 3 s.
  rig.drain();
  rig.round(2900ms);
  EXPECT_FALSE(rig.signals.try_recv());
  rig.round(200ms);
  auto again = rig.signals.try_recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, SignalKind::check_request);
}

// The slow-link state follows the targets the transport reports, starting slow.
TEST(MediaLoop, TargetBitrateDrivesTheSlowLink) {
  LoopRig rig;
  EXPECT_TRUE(rig.loop->slow_link());
  rig.loop->handle_event(ev::TargetBitrate{3'000'000}, rig.now);
  rig.loop->handle_event(ev::TargetBitrate{3'000'001}, rig.now + 2s);
  EXPECT_FALSE(rig.loop->slow_link());
  // Without window streams the main picture gets the whole target, rounded down to even.
  EXPECT_EQ(rig.bitrates.target.load(), 3'000'001u);
  EXPECT_EQ(rig.bitrates.main.load(), 3'000'000u);
  EXPECT_EQ(rig.picture->main_bitrate(), 3'000'000u);
}

TEST(MediaLoop, Av1OnlyWhenEveryConnectedPeerNegotiatedIt) {
  struct Case {
    std::map<ParticipantId, bool> connected;
    bool av1;
  };
  const Case cases[] = {{{}, true}, {{{"a", true}}, true}, {{{"a", true}, {"b", false}}, false}};
  for (const auto& c : cases) {
    LoopRig rig;
    rig.host.recipients = {"a"};
    rig.round();
    ASSERT_TRUE(rig.picture->has_capture());
    rig.factory.last->supports_av1 = true;
    for (const auto& [p, av1] : c.connected) rig.loop->handle_event(ev::PeerConnected{p, av1}, rig.now);
    rig.round();
    EXPECT_EQ(rig.picture->use_av1(), c.av1);
  }
}

TEST(MediaLoop, SelectDisplayBecomesThePendingSwitch) {
  LoopRig rig;
  *rig.factory.displays = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}};
  rig.admit("a");
  rig.factory.last->source.changed = true;
  rig.round();
  rig.loop->handle_command(media_command::SelectDisplay{"a", 2}, rig.now);
  rig.round();
  EXPECT_EQ(rig.picture->displays().current, 2u);
}

// The thread body: commands in order; `Stop` ends it before the commands behind it.
TEST(MediaLoopThread, StopEndsTheLoopInOrder) {
  LoopRig rig;
  media::ManualClock clock(rig.now);
  auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
  send_media_command(tx, media_command::IceServers{});
  send_media_command(tx, media_command::Stop{});
  send_media_command(tx, media_command::IceServers{});
  run_media_loop(*rig.loop, rx, erx, clock);
  auto commands = rig.drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::SetIceServers>(commands[0]));
}

// Transport events are handled in the round they wait in, after that round's commands.
TEST(MediaLoopThread, EventsAreHandledInTheRoundTheyWaitIn) {
  LoopRig rig;
  media::ManualClock clock(rig.now);
  auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
  send_media_command(tx, media_command::IceServers{});
  etx.send(ev::TargetBitrate{1'000'001});
  { auto gone = std::move(tx); }  // the next round finds the channel closed and ends the loop
  run_media_loop(*rig.loop, rx, erx, clock);
  EXPECT_EQ(rig.picture->main_bitrate(), 1'000'000u);
  EXPECT_EQ(rig.host.calls_of(HostOperation::list_feature_recipients).size(), 2u);
}

TEST(MediaLoopThread, GoneSendersEndTheLoopAndStopTheCapture) {
  LoopRig rig;
  rig.host.recipients = {"a"};
  media::ManualClock clock(rig.now);
  auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
  send_media_command(tx, media_command::Wake{});
  { auto gone = std::move(tx); }
  run_media_loop(*rig.loop, rx, erx, clock);
  EXPECT_EQ(rig.factory.opened.size(), 1u);  // the capture was opened in the first round
  EXPECT_FALSE(rig.picture->has_capture());
  EXPECT_FALSE(rig.stats.capturing);
}

// A clock on which every reading costs a millisecond, as if the loop's work took time.
class TickingClock final : public media::Clock {
 public:
  explicit TickingClock(Instant start) : now_(start) {}
  Instant now() override { return now_ += 1ms; }
  void sleep_for(media::Duration d) override { now_ += d; }

 private:
  Instant now_;
};

// One technician floods the computer with 3,000 signals while another waits for its admission:
// the flood takes no more than its share of the queue, and the other technician's commitment is
// handled in well under two seconds of loop time (one command a round took about a minute).
TEST(MediaLoopThread, AFloodFromOneTechnicianNeitherGrowsTheQueueNorHoldsBackAnother) {
  struct Flood {
    const char* name;
    std::size_t payload_bytes;  // 0: a short junk payload of every kind in turn
    std::size_t most_taken;
  };
  const std::string commitment = std::string(32, '0') + ":" + std::string(64, 'a');
  for (const auto& flood : {Flood{"junk of every kind", 0, kMaxQueuedSignals},
                            Flood{"40 kB candidates", 40'000, kMaxQueuedSignalBytes / 40'000}}) {
    SCOPED_TRACE(flood.name);
    LoopRig rig;
    rig.admit("flooder");
    rig.host.recipients = {"flooder", "new"};
    rig.round();  // "new" is asked for its commitment
    ASSERT_TRUE(rig.admission->pending("new"));
    rig.drain();

    auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
    auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
    const std::pair<SignalKind, std::string> junk[] = {
        {SignalKind::sdp_offer, "v=0"},         {SignalKind::check_request, "nonsense"},
        {SignalKind::check_commitment, "zz"},   {SignalKind::sdp_answer, "not a description"},
        {SignalKind::ice_candidate, "not json"}, {SignalKind::ice_candidate, "{\"candidate\":42}"},
    };
    std::size_t taken = 0;
    for (int i = 0; i < 3000; ++i) {
      auto signal = flood.payload_bytes
                        ? media_command::Signal{SignalKind::ice_candidate, "{" + std::string(flood.payload_bytes, 'x'), "flooder"}
                        : media_command::Signal{junk[i % std::size(junk)].first, junk[i % std::size(junk)].second, "flooder"};
      if (queue_relayed_signal(tx, rig.shares, std::move(signal))) ++taken;
    }
    EXPECT_LE(taken, flood.most_taken);
    EXPECT_EQ(rig.shares.queued("flooder"), taken);
    ASSERT_TRUE(queue_relayed_signal(tx, rig.shares, media_command::Signal{SignalKind::check_commitment, commitment, "new"}));
    send_media_command(tx, media_command::Stop{});

    TickingClock clock(rig.now);
    run_media_loop(*rig.loop, rx, erx, clock);
    EXPECT_LT(clock.now() - rig.now, 2s);
    bool added = false;
    for (const auto& c : rig.drain())
      if (auto* a = std::get_if<cmd::AddPeer>(&c); a && a->peer == "new") added = a->commitment.has_value();
    EXPECT_TRUE(added) << "the new technician is added with its commitment";
    EXPECT_EQ(rig.shares.queued("flooder"), 0u);  // every handled signal gave its share back
    EXPECT_EQ(rig.shares.queued("new"), 0u);
  }
}

// Commands that already wait are handled in the same round, as long as the round's budget lasts.
TEST(MediaLoopThread, WaitingCommandsAreDrainedWithinTheBudget) {
  for (const bool ticking : {false, true}) {
    SCOPED_TRACE(ticking ? "every reading costs 1 ms" : "time stands still");
    LoopRig rig;
    auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
    auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
    for (int i = 0; i < 500; ++i) send_media_command(tx, media_command::Wake{});
    send_media_command(tx, media_command::IceServers{});
    send_media_command(tx, media_command::Stop{});
    media::ManualClock still(rig.now);
    TickingClock ticks(rig.now);
    run_media_loop(*rig.loop, rx, erx, ticking ? static_cast<media::Clock&>(ticks) : still);
    const auto rounds = rig.host.calls_of(HostOperation::list_feature_recipients).size();
    if (ticking) {
      EXPECT_GE(rounds, 501u / kCommandBudget.count());  // the budget ends each round's draining
    } else {
      EXPECT_EQ(rounds, 1u);
    }
    auto commands = rig.drain();
    ASSERT_EQ(commands.size(), 1u);  // the command behind the burst was not lost
    EXPECT_TRUE(std::holds_alternative<cmd::SetIceServers>(commands[0]));
  }
}

// What is refused before it is queued, and what the shares allow.
// On a still screen the capture waits long for a new picture. A command or a transport event
// that arrives meanwhile ends that wait through the wake descriptor the loop hands the capture
// (here the wait is a minute, so only the wake can end it), and the next round handles it.
TEST(MediaLoopThread, ACommandOrEventEndsTheCapturesWaitOnAStillScreen) {
  struct Case {
    const char* name;
    std::function<void(const transport::Sender<transport::MediaRequest>&,
                       const transport::Sender<transport::TransportEvent>&)>
        send;
    std::function<bool(LoopRig&)> handled;  // read on the loop's thread, in the round after
  };
  const Case cases[] = {
      {"transport event",
       [](const auto&, const auto& events) { events.send(ev::TargetBitrate{1'000'001}); },
       [](LoopRig& rig) { return rig.picture->main_bitrate() == 1'000'000u; }},
      {"key-frame request",
       [](const auto&, const auto& events) { events.send(ev::KeyFrameRequest{}); },
       [](LoopRig& rig) { return rig.picture->key_frame_wanted(); }},
      {"command",
       [](const auto& commands, const auto&) { send_media_command(commands, media_command::IceServers{}); },
       [](LoopRig& rig) {
         for (const auto& c : rig.drain())
           if (std::holds_alternative<cmd::SetIceServers>(c)) return true;
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.host.recipients = {"a"};
    rig.round();
    ASSERT_TRUE(rig.picture->has_capture());
    auto& source = rig.factory.last->source;
    std::promise<void> waiting, came_round;
    int calls = 0;
    bool woken = false, handled = false;
    source.on_wait = [&](media::Duration) {
      ++calls;
      if (calls == 1) {
        waiting.set_value();
        pollfd p{source.wake_fd, POLLIN, 0};
        woken = source.wake_fd >= 0 && ::poll(&p, 1, 60'000) == 1;
      } else if (calls == 2) {
        handled = c.handled(rig);
        came_round.set_value();
      }
    };
    media::ManualClock clock(rig.now);
    auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
    auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
    std::thread media([&, rx = std::move(rx), erx = std::move(erx)]() mutable {
      run_media_loop(*rig.loop, rx, erx, clock);
    });
    waiting.get_future().wait();
    c.send(tx, etx);
    came_round.get_future().wait();
    send_media_command(tx, media_command::Stop{});
    media.join();
    EXPECT_TRUE(woken) << "the wait ended because of the wake, not its timeout";
    EXPECT_TRUE(handled) << "handled in the round after the wake";
  }
}

TEST(RelayedSignals, FormAndShares) {
  const std::string commitment = std::string(32, '0') + ":" + std::string(64, 'a');
  const struct {
    SignalKind kind;
    std::string payload;
    bool acceptable;
  } cases[] = {
      {SignalKind::sdp_answer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n", true},
      // A bare LF ends a line as well; the size limit holds either way.
      {SignalKind::sdp_answer, "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n", true},
      {SignalKind::sdp_answer, "", false},
      {SignalKind::sdp_answer, "v=0", false},
      {SignalKind::sdp_answer, "v=0\r", false},
      {SignalKind::sdp_answer, "v=01\r\n", false},
      {SignalKind::sdp_answer, "v=0\r\n" + std::string(70'000, 'a'), false},
      {SignalKind::sdp_answer, "v=0\n" + std::string(70'000, 'a'), false},
      {SignalKind::ice_candidate, "{\"candidate\":\"candidate:1 1 udp 1 10.0.0.1 9 typ host\",\"sdpMid\":\"0\"}", true},
      {SignalKind::ice_candidate, "", false},
      {SignalKind::ice_candidate, "candidate:1 1 udp 1 10.0.0.1 9 typ host", false},
      {SignalKind::ice_candidate, "{" + std::string(4000, ' ') + "}", false},
      {SignalKind::check_commitment, commitment, true},
      {SignalKind::check_commitment, commitment + "0", false},
      {SignalKind::sdp_offer, "v=0\r\n", false},
      {SignalKind::check_request, std::string(32, '0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(relayed_signal_acceptable(c.kind, c.payload), c.acceptable) << c.payload.substr(0, 40);

  SignalShares shares;
  for (std::size_t i = 0; i < kMaxQueuedSignals; ++i) ASSERT_TRUE(shares.take("a", 10));
  EXPECT_FALSE(shares.take("a", 10));  // the count is used up
  EXPECT_TRUE(shares.take("b", kMaxQueuedSignalBytes));
  EXPECT_FALSE(shares.take("b", 1));   // so are the bytes; the others' shares are their own
  EXPECT_FALSE(shares.take("c", kMaxQueuedSignalBytes + 1));
  EXPECT_EQ(shares.queued("c"), 0u);
  shares.give_back("a", 10);
  EXPECT_TRUE(shares.take("a", 10));
  shares.give_back("b", kMaxQueuedSignalBytes);
  EXPECT_EQ(shares.queued("b"), 0u);
  shares.give_back("nobody", 5);  // harmless

  // A signal refused or undeliverable leaves no share taken.
  auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
  EXPECT_FALSE(queue_relayed_signal(tx, shares, media_command::Signal{SignalKind::sdp_offer, "v=0\r\n", "d"}));
  { auto closed = std::move(rx); }
  EXPECT_FALSE(queue_relayed_signal(tx, shares, media_command::Signal{SignalKind::check_commitment, commitment, "d"}));
  EXPECT_EQ(shares.queued("d"), 0u);
}

}  // namespace
}  // namespace vq::engine
