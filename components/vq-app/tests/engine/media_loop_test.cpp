/*
 * Steps a media loop by hand on a virtual clock and watches what it sends and how its state
 * changes. The rig gives the loop, the peer admission and the picture pipeline the same host and
 * queues, so the effect of a step shows up as a transport command, an outgoing signal or a changed
 * capture. A participant has to be a recipient, be asked in one round and wait out its check
 * before it counts as a peer, and the queues are emptied before the step under test. The last two
 * tests run the whole thread body on channels filled beforehand.
 */
#include "vq-app/engine/media_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_picture.hpp"
#include "recording_host.hpp"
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
  transport::Sender<OutgoingSignal> signal_tx;
  transport::Receiver<OutgoingSignal> signals;
  // Members are destroyed in reverse order, so the loop goes first, then the picture and the
  // admission it was built on. Keep `loop` last.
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
    loop = std::make_unique<MediaLoop>(MediaLoop::Deps{host, out, signal_tx, *admission, *picture, nullptr, nullptr, nullptr, &bitrates});
  }
  // The clock moves before the two halves run, so both see the same instant. Recipients set before
  // the call take effect in this round, including the opening of the capture.
  void round(std::chrono::milliseconds advance = 20ms) {
    now += advance;
    loop->begin_round(now);
    loop->picture_round(now);
  }
  // Admits `p` without a commitment (5 s after its check request).
  void admit(const ParticipantId& p) {
    // The first round sends the check request; the second comes 5001 ms later, just past the 5 s
    // wait, and lets the peer in without an answer.
    host.recipients.push_back(p);
    round();
    round(5001ms);
    ASSERT_TRUE(admission->known_peers().count(p));
    // Admission leaves commands and signals behind. Both queues are emptied so that a test sees
    // only what its own step produces.
    drain();
    while (signals.try_recv()) {
    }
  }
  // Empties the queue but returns only some of it, in order. Screen frames and control broadcasts
  // are dropped, as are items that are no transport command, so the counts in the tests do not
  // depend on picture traffic.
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
  // With a capture open the deadline is the present instant, so the loop does not wait for
  // commands; without one it was 20 ms ahead.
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
  // `opened` counts attempts, the failed one included.
  ASSERT_EQ(rig.factory.opened.size(), 1u);
  // The loop below makes its last round 1980 ms after the failure, still too early. The 40 ms
  // round after it lands at 2020 ms, past the 2 s pause, and makes the second attempt.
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
    // The departure of "gone" can send commands of its own; they must not be counted as the answer
    // to the signal.
    rig.drain();
    // A signal that is dropped still returns true: refusing it does not end the loop.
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
  // Four commands went in and three come out, since `Wake` has nothing to pass on to the
  // transport.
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
  // One round of 20 ms sends the check request but stays far below the 5 s wait, so "a" is still
  // pending.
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

  // The flag says whether the peer negotiated AV1. A second event for the same peer replaces the
  // first value instead of adding an entry.
  rig.loop->handle_event(ev::PeerConnected{"a", true}, rig.now);
  EXPECT_EQ(rig.loop->connected(), (std::map<ParticipantId, bool>{{"a", true}}));
  rig.loop->handle_event(ev::PeerConnected{"a", false}, rig.now);
  EXPECT_EQ(rig.loop->connected(), (std::map<ParticipantId, bool>{{"a", false}}));

  rig.loop->handle_event(ev::KeyFrameRequest{}, rig.now);
  EXPECT_TRUE(rig.picture->key_frame_wanted());

  rig.loop->handle_event(ev::TargetBitrate{3'000'001}, rig.now);
  // The loop keeps the target as reported; only the share for the picture is made even, 3,000,001
  // becoming 3,000,000.
  EXPECT_EQ(rig.loop->target_bitrate(), 3'000'001u);
  EXPECT_EQ(rig.picture->main_bitrate(), 3'000'000u);

  // The peer is forgotten but "a" is still a recipient of the host, which is why it is asked again
  // later.
  rig.loop->handle_event(ev::PeerClosed{"a", "gone"}, rig.now);
  EXPECT_TRUE(rig.loop->connected().empty());
  EXPECT_FALSE(rig.admission->known_peers().count("a"));
  // No new check request during the next 3 s.
  rig.drain();
  // This round is 2.9 s after the closing and stays silent; the next is at 3.1 s and sends the
  // request.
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
  // Time comes from the argument, not from the rig's clock, so the two reports lie 2 s apart
  // without a round between them.
  rig.loop->handle_event(ev::TargetBitrate{3'000'001}, rig.now + 2s);
  EXPECT_FALSE(rig.loop->slow_link());
  // Without window streams the main picture gets the whole target, rounded down to even.
  EXPECT_EQ(rig.bitrates.target.load(), 3'000'001u);
  EXPECT_EQ(rig.bitrates.main.load(), 3'000'000u);
  EXPECT_EQ(rig.picture->main_bitrate(), 3'000'000u);
}

// With nobody connected AV1 stays allowed, and a single peer without it, "b" in the last case,
// rules it out for all.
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
    // The flag belongs to the fake capture, which exists only once a round has opened it. It is
    // set so that the peers alone decide the result.
    rig.factory.last->supports_av1 = true;
    for (const auto& [p, av1] : c.connected) rig.loop->handle_event(ev::PeerConnected{p, av1}, rig.now);
    rig.round();
    EXPECT_EQ(rig.picture->use_av1(), c.av1);
  }
}

TEST(MediaLoop, SelectDisplayBecomesThePendingSwitch) {
  LoopRig rig;
  *rig.factory.displays = {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}};
  // The two displays are in place before this call, because its first round opens the capture.
  rig.admit("a");
  rig.factory.last->source.changed = true;
  rig.round();
  rig.loop->handle_command(media_command::SelectDisplay{"a", 2}, rig.now);
  rig.round();
  EXPECT_EQ(rig.picture->displays().current, 2u);
}

// The thread body: one command per round, in order; `Stop` ends it before the commands behind it.
TEST(MediaLoopThread, StopEndsTheLoopInOrder) {
  LoopRig rig;
  media::ManualClock clock(rig.now);
  auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
  send_media_command(tx, media_command::IceServers{});
  etx.send(ev::TargetBitrate{1'000'001});
  send_media_command(tx, media_command::Stop{});
  send_media_command(tx, media_command::IceServers{});
  // Runs on the test's own thread. Both senders are still alive, so it is `Stop` that makes the
  // call return; the second `IceServers` stays behind it, leaving one command instead of two.
  run_media_loop(*rig.loop, rx, erx, clock);
  auto commands = rig.drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::SetIceServers>(commands[0]));
  EXPECT_EQ(rig.picture->main_bitrate(), 1'000'000u);  // events are handled in the round they wait in
}

TEST(MediaLoopThread, GoneSendersEndTheLoopAndStopTheCapture) {
  LoopRig rig;
  // With a recipient the first round opens a capture, so the end of the loop has something to
  // stop.
  rig.host.recipients = {"a"};
  media::ManualClock clock(rig.now);
  auto [tx, rx] = transport::unbounded_channel<transport::MediaRequest>();
  auto [etx, erx] = transport::unbounded_channel<transport::TransportEvent>();
  send_media_command(tx, media_command::Wake{});
  { auto gone = std::move(tx); }
  // The block above has destroyed the command sender, and no `Stop` was sent. The event sender is
  // still alive, so the closed command channel is enough to end the loop.
  run_media_loop(*rig.loop, rx, erx, clock);
  EXPECT_EQ(rig.factory.opened.size(), 1u);  // the capture was opened in the first round
  EXPECT_FALSE(rig.picture->has_capture());
  EXPECT_FALSE(rig.stats.capturing);
}

}  // namespace
}  // namespace vq::engine
