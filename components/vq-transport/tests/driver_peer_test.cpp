// The driver against answering technicians of the stack's own parts, on a virtual clock: set-up,
// the check, data-channel routing with its limits, removal, restarts, windows, sends.
#include <gtest/gtest.h>

#include "answerer.hpp"

using namespace vq::transport;
using namespace vq::transport::testing;
using namespace std::chrono_literals;

namespace {

struct DriverPeers : ::testing::Test, Rig {};

std::size_t rtp_count(const Answerer& a) { return a.rtp.size(); }

SharedFrame h264_frame(bool key, Instant captured, std::size_t size = 3000) {
  auto f = std::make_shared<EncodedFrame>();
  f->data = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  f->data.resize(size, 0x22);
  f->captured = captured;
  f->key_frame = key;
  return f;
}

}  // namespace

TEST_F(DriverPeers, OfferCarriesMediaChannelsAndCandidates) {
  command(command::AddPeer{"tech-1", std::nullopt});
  auto offers = of<event::LocalOffer>();
  ASSERT_EQ(offers.size(), 1u);
  auto sdp = *parse_sdp(offers[0].sdp);
  ASSERT_EQ(sdp.media.size(), 3u);
  EXPECT_EQ(sdp.media[0].kind, "video");
  EXPECT_EQ(sdp.media[1].kind, "audio");
  EXPECT_EQ(sdp.media[2].kind, "application");
  EXPECT_NE(offers[0].sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 127 121 125 107 108 109 124 120 123 119 35 36 114 115 45 46"),
            std::string::npos)
      << offers[0].sdp;
  ASSERT_EQ(sdp.media[0].candidates.size(), 1u);
  EXPECT_EQ(sdp.media[0].candidates[0].address, kOurs);
  // A second AddPeer for the same participant creates nothing.
  command(command::AddPeer{"tech-1", std::nullopt});
  EXPECT_EQ(of<event::LocalOffer>().size(), 1u);
}

TEST_F(DriverPeers, CommittedTechnicianGetsTheSameCodeOnBothSides) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1", commitment_of(tech));
  auto codes = of<event::CheckCode>();
  ASSERT_EQ(codes.size(), 1u);
  ASSERT_TRUE(codes[0].code);
  // The technician's side: the computer's fingerprint as DTLS saw it first, its own second.
  auto computer = tech.dtls->peer_fingerprint("sha-256");
  ASSERT_TRUE(computer);
  EXPECT_EQ(*codes[0].code, check_code(computer->bytes, tech.cert->fingerprint().bytes));
  // CheckCode, PeerConnected, KeyFrameRequest in that order.
  std::vector<std::size_t> order;
  for (const auto& e : seen)
    if (std::holds_alternative<event::CheckCode>(e) || std::holds_alternative<event::PeerConnected>(e) ||
        std::holds_alternative<event::KeyFrameRequest>(e))
      order.push_back(e.index());
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ((std::vector<std::size_t>{order[0], order[1], order[2]}), (std::vector<std::size_t>{5, 2, 8}));
  EXPECT_FALSE(of<event::PeerConnected>()[0].av1);
  // The seven channels reached the technician with their labels; control came up for the input thread.
  for (const char* label : {"pointer", "input", "control", "clipboard", "files", "previews", "cursor"})
    EXPECT_TRUE(tech.channel(label)) << label;
  EXPECT_EQ(inputs<input_inbox::ControlChannelUp>().size(), 1u);
  EXPECT_EQ(file_inputs<file_inbox::FilesChannelUp>().size(), 1u);
}

TEST_F(DriverPeers, NoCommitmentConnectsWithoutCode) {
  technician("tech-1", "10.77.0.2");
  connect("tech-1");
  auto codes = of<event::CheckCode>();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_FALSE(codes[0].code);
  EXPECT_EQ(of<event::PeerConnected>().size(), 1u);
}

TEST_F(DriverPeers, WrongCommitmentIsRefusedAtTheAnswer) {
  auto& tech = technician("tech-1", "10.77.0.2");
  Commitment wrong = commitment_of(tech);
  wrong[0] ^= 1;
  command(command::AddPeer{"tech-1", wrong});
  command(command::ApplyAnswer{"tech-1", tech.answer_for(last_offer("tech-1"))});
  auto closed = of<event::PeerClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, "check commitment mismatch");
  EXPECT_EQ(inputs<input_inbox::PeerGone>().size(), 1u);
  EXPECT_EQ(file_inputs<file_inbox::PeerGone>().size(), 1u);
  command(command::ApplyAnswer{"tech-1", tech.answer_for(last_offer("tech-1"))});
  EXPECT_EQ(of<event::PeerClosed>().size(), 1u);
  EXPECT_TRUE(driver->peers().empty());
}

TEST_F(DriverPeers, AnswerWhoseCertificateDiffersFromTheFingerprintItNamesIsRefusedAtConnection) {
  // The answer names the committed certificate, but DTLS presents another one.
  auto& tech = technician("tech-1", "10.77.0.2");
  auto committed = *DtlsCertificate::generate();
  command(command::AddPeer{"tech-1", check_commitment(committed->fingerprint().bytes)});
  command(command::ApplyAnswer{"tech-1", tech.answer_for(last_offer("tech-1"), committed->fingerprint().to_sdp())});
  run(600ms);
  EXPECT_TRUE(of<event::PeerConnected>().empty());
  EXPECT_TRUE(of<event::CheckCode>().empty());
  ASSERT_EQ(of<event::PeerClosed>().size(), 1u);
}

TEST_F(DriverPeers, BadAnswersCloseANewPeer) {
  technician("tech-1", "10.77.0.2");
  command(command::AddPeer{"tech-1", std::nullopt});
  command(command::ApplyAnswer{"tech-1", "v=0\r\nthis is no answer"});
  auto closed = of<event::PeerClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason.rfind("bad answer: ", 0), 0u) << closed[0].reason;
}

TEST_F(DriverPeers, ChannelMessagesReachTheInboxesWithinTheirLimits) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  ASSERT_TRUE(tech.send("input", Bytes(256, 1)));
  ASSERT_TRUE(tech.send("input", Bytes(257, 2)));
  ASSERT_TRUE(tech.send("pointer", Bytes(10, 3)));
  ASSERT_TRUE(tech.send("input", Bytes(10, 4), false));  // text
  ASSERT_TRUE(tech.send("clipboard", Bytes(32'832, 5)));
  ASSERT_TRUE(tech.send("clipboard", Bytes(32'833, 6)));
  ASSERT_TRUE(tech.send("files", Bytes(32'832, 7)));
  ASSERT_TRUE(tech.send("files", Bytes(32'833, 8)));
  ASSERT_TRUE(tech.send("control", Bytes(10, 9)));   // nothing is accepted on control
  ASSERT_TRUE(tech.send("previews", Bytes(10, 9)));
  run(300ms);
  auto data = inputs<input_inbox::Data>();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].bytes, Bytes(256, 1));
  EXPECT_EQ(data[1].bytes, Bytes(10, 3));
  EXPECT_EQ(data[0].peer, "tech-1");
  ASSERT_EQ(clipboard_items.size(), 1u);
  EXPECT_EQ(clipboard_items[0].bytes.size(), 32'832u);
  auto fdata = file_inputs<file_inbox::Data>();
  ASSERT_EQ(fdata.size(), 1u);
  EXPECT_EQ(fdata[0].length, 32'832u);
  EXPECT_EQ(fdata[0].backlog->load(), 32'832u);
}

TEST_F(DriverPeers, FilesBacklogOverflowClosesTheFilesChannelForGood) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  driver->find_peer("tech-1")->files_backlog->store(8'388'608 - 100);
  ASSERT_TRUE(tech.send("files", Bytes(100, 1)));
  run(100ms);
  ASSERT_EQ(file_inputs<file_inbox::Data>().size(), 1u);
  driver->find_peer("tech-1")->files_backlog->fetch_sub(100);
  ASSERT_TRUE(tech.send("files", Bytes(101, 2)));
  run(300ms);
  EXPECT_EQ(file_inputs<file_inbox::Data>().size(), 1u);
  EXPECT_EQ(file_inputs<file_inbox::PeerGone>().size(), 1u);
  EXPECT_FALSE(tech.channel("files")) << "the technician saw its files channel close";
  EXPECT_TRUE(driver->find_peer("tech-1")->files_closed);
  EXPECT_EQ(of<event::PeerClosed>().size(), 0u) << "the peer itself stays";
}

TEST_F(DriverPeers, ClosingPointerAloneTellsTheInputThread) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  tech.sctp->close_channel(*tech.channel("pointer"));
  run(300ms);
  EXPECT_EQ(inputs<input_inbox::PeerGone>().size(), 1u);
  EXPECT_TRUE(driver->find_peer("tech-1")->connected);
}

TEST_F(DriverPeers, RemovePeerClosesOnceAndTellsTheEngine) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  command(command::RemovePeer{"tech-1"});
  run(100ms);
  auto closed = of<event::PeerClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, "removed");
  EXPECT_EQ(file_inputs<file_inbox::PeerGone>().size(), 1u);
  EXPECT_GE(inputs<input_inbox::PeerGone>().size(), 1u);
  EXPECT_TRUE(tech.dtls->closed_by_peer()) << "close_notify reached the technician";
  command(command::RemovePeer{"tech-1"});
  EXPECT_EQ(of<event::PeerClosed>().size(), 1u);
}

// A technician whose browser closes the connection in order (SCTP SHUTDOWN, then the DTLS
// close): every channel closes as if closed one by one, and the peer ends with "closed", not an
// error of the connection.
TEST_F(DriverPeers, AnOrderlyCloseFromTheTechnicianClosesItsChannelsAndThePeer) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  tech.sctp->shutdown();
  tech.pump(clock->now());
  tech.dtls->close();
  run(300ms);
  auto closed = of<event::PeerClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, "closed");
  EXPECT_GE(inputs<input_inbox::PeerGone>().size(), 1u) << "pointer and input closed";
  EXPECT_GE(file_inputs<file_inbox::PeerGone>().size(), 1u) << "files closed";
  EXPECT_EQ(driver->find_peer("tech-1"), nullptr);
}

TEST_F(DriverPeers, ScreenFramesWaitForAKeyFrame) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  Instant now = clock->now();
  command(command::SendScreenFrame{{"tech-1"}, h264_frame(false, now)});
  run(100ms);
  EXPECT_EQ(rtp_count(tech), 0u);
  command(command::SendScreenFrame{{"tech-1", "nobody"}, h264_frame(true, now)});
  run(100ms);
  auto after_key = rtp_count(tech);
  EXPECT_GT(after_key, 0u);
  command(command::SendScreenFrame{{"tech-1"}, h264_frame(false, now + 33ms)});
  run(100ms);
  EXPECT_GT(rtp_count(tech), after_key);
  EXPECT_EQ(driver->find_peer("tech-1")->screen_bytes, 6000u);
}

TEST_F(DriverPeers, RestartPeersRebuildsANeverConnectedPeerWithoutTheOldCommitment) {
  auto& tech = technician("tech-1", "10.77.0.2");
  command(command::AddPeer{"tech-1", commitment_of(tech)});
  auto first = last_offer("tech-1");
  command(command::RestartPeers{});
  auto second = last_offer("tech-1");
  ASSERT_EQ(of<event::LocalOffer>().size(), 2u);
  EXPECT_NE(sdp_sha256_fingerprint(first), sdp_sha256_fingerprint(second)) << "a new session, a new certificate";
  EXPECT_TRUE(of<event::PeerClosed>().empty());
  // The technician answers the new offer from a fresh connection with another certificate; the
  // rebuilt peer no longer holds the old commitment, so it connects instead of being refused.
  tech.cert = *DtlsCertificate::generate();
  tech.dtls = std::move(DtlsTransport::create(tech.cert, false)).value();
  command(command::ApplyAnswer{"tech-1", tech.answer_for(second)});
  run(600ms);
  EXPECT_TRUE(of<event::PeerClosed>().empty());
  ASSERT_EQ(of<event::PeerConnected>().size(), 1u);
  ASSERT_EQ(of<event::CheckCode>().size(), 1u);
  EXPECT_FALSE(of<event::CheckCode>()[0].code);
}

TEST_F(DriverPeers, RestartPeersLeavesARecentlyHeardPeerAlone) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  auto offers = of<event::LocalOffer>().size();
  ASSERT_TRUE(tech.send("input", Bytes{1}));
  step();
  step();
  command(command::RestartPeers{});
  EXPECT_EQ(of<event::LocalOffer>().size(), offers);
  EXPECT_EQ(stats->restarts.load(), 0u);
}

TEST_F(DriverPeers, SilentPeerIsRestartedAfterSixSeconds) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  ASSERT_TRUE(tech.send("input", Bytes{1}));
  step();
  step();
  tech.silent = true;
  run(5900ms);
  EXPECT_EQ(stats->restarts.load(), 0u);
  run(200ms);
  EXPECT_EQ(stats->restarts.load(), 1u);
  EXPECT_EQ(of<event::PeerDisconnected>().size(), 1u);
  // Pending restarts repeat every 4 s.
  run(3800ms);
  EXPECT_EQ(stats->restarts.load(), 1u);
  run(300ms);
  EXPECT_EQ(stats->restarts.load(), 2u);
}

// The silence limit: 1.5 s while media was written to the peer less than 1.5 s ago, 6 s
// otherwise. The technician falls silent right after it was last heard; the computer keeps
// sending screen frames (every 100 ms) or sends none.
TEST(DriverRestartRules, SilenceLimitFollowsRecentMediaWrites) {
  struct Case {
    bool media;
    Duration silent_for;
    bool restarted;
  };
  const Case cases[] = {
      {true, 1400ms, false}, {true, 1600ms, true},
      {false, 1600ms, false}, {false, 5800ms, false}, {false, 6200ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "media " << c.media << ", silent " << c.silent_for.count() << " ms");
    Rig rig;
    auto& tech = rig.technician("tech-1", "10.77.0.2");
    rig.connect("tech-1");
    if (c.media) rig.command(command::SendScreenFrame{{"tech-1"}, h264_frame(true, rig.clock->now())});
    ASSERT_TRUE(tech.send("input", Bytes{1}));
    rig.step();
    tech.silent = true;
    const Instant end = rig.clock->now() + c.silent_for;
    while (rig.clock->now() < end) {
      if (c.media) rig.command(command::SendScreenFrame{{"tech-1"}, h264_frame(false, rig.clock->now())});
      for (int k = 0; k < 20 && rig.clock->now() < end; ++k) rig.step();
    }
    EXPECT_EQ(rig.stats->restarts.load(), c.restarted ? 1u : 0u);
  }
}

// A peer connected for 21,600 s is restarted while at least one relay is listed (and not
// removed); without a relay the age rule never applies. The technician keeps talking, so the
// silence limit never does either.
TEST(DriverRestartRules, RelayAgeRestartsOnlyWithALiveRelay) {
  struct Case {
    bool relay;
    Duration connected_for;
    bool restarted;
  };
  const Case cases[] = {
      {true, 21'599s, false}, {true, 21'601s, true}, {false, 21'700s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "relay " << c.relay << ", connected " << c.connected_for.count() << " s");
    Rig rig;
    auto& tech = rig.technician("tech-1", "10.77.0.2");
    if (c.relay) {
      // A UDP relay that never answers: listed, not removed, never allocated.
      rig.driver->handle_input(DriverInput{driver_input::Relays{
          {RelaySpec{"turn.example.test", "u", "p", *SocketAddr::parse_ip("10.9.9.9", 3478), RelayTransport::udp}}}});
    }
    rig.connect("tech-1");
    const Instant connected = rig.driver->find_peer("tech-1")->connected_since;
    // Turns of at most two seconds, each with a message from the technician; the last turn's
    // timed work runs exactly at the age given, and at most one earlier turn lies past 21,600 s
    // (a repeated restart would need 4 s).
    while (rig.clock->now() - connected < c.connected_for) {
      ASSERT_TRUE(tech.send("input", Bytes{1}));
      rig.step(std::min<Duration>(2s, c.connected_for - (rig.clock->now() - connected)));
    }
    rig.step(0ms);
    EXPECT_EQ(rig.stats->restarts.load(), c.restarted ? 1u : 0u);
  }
}

TEST_F(DriverPeers, AddressChangeRestartsAnEstablishedPeerAndItReconnects) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  auto offers = of<event::LocalOffer>().size();
  command(command::SetLocalAddresses{{*IpAddress::parse("fd00::1"), *IpAddress::parse("10.77.0.1"),
                                      *IpAddress::parse("10.88.0.1")}});
  ASSERT_EQ(driver->host_candidates().size(), 2u);
  EXPECT_EQ(of<event::PeerDisconnected>().size(), 1u);
  ASSERT_EQ(of<event::LocalOffer>().size(), offers + 1);
  EXPECT_TRUE(of<event::LocalCandidate>().empty()) << "held back until the answer";
  command(command::ApplyAnswer{"tech-1", tech.answer_for(last_offer("tech-1"))});
  auto candidates = of<event::LocalCandidate>();
  EXPECT_EQ(candidates.size(), 2u) << "every current candidate again";
  for (const auto& c : candidates) tech.add_candidate_json(c.candidate, clock->now());
  run(1s);
  EXPECT_EQ(of<event::PeerConnected>().size(), 2u);
  EXPECT_TRUE(driver->find_peer("tech-1")->connected);
  // The same list again changes nothing.
  command(command::SetLocalAddresses{{*IpAddress::parse("10.77.0.1"), *IpAddress::parse("10.88.0.1")}});
  EXPECT_EQ(stats->restarts.load(), 1u);
}

TEST_F(DriverPeers, WindowTracksOneRenegotiationAtATime) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  auto offers = of<event::LocalOffer>().size();
  command(command::SetWindowCount{"tech-1", 3});
  ASSERT_EQ(of<event::LocalOffer>().size(), offers + 1);
  EXPECT_NE(last_offer("tech-1").find("a=msid:window-0 window-0"), std::string::npos);
  command(command::ApplyAnswer{"tech-1", tech.answer_for(last_offer("tech-1"))});
  ASSERT_EQ(of<event::LocalOffer>().size(), offers + 2);
  EXPECT_NE(last_offer("tech-1").find("a=msid:window-1 window-1"), std::string::npos);
  command(command::ApplyAnswer{"tech-1", tech.answer_for(last_offer("tech-1"))});
  EXPECT_EQ(of<event::LocalOffer>().size(), offers + 2) << "at most two window tracks";
  auto mids = of<event::WindowMids>();
  ASSERT_EQ(mids.size(), 2u);
  EXPECT_EQ(mids.back().mids.size(), 2u);
  command(command::SetWindowSlot{"tech-1", 7u, 2});  // slot 2 changes nothing
  EXPECT_FALSE(driver->find_peer("tech-1")->windows[0].assigned);
  command(command::SetWindowSlot{"tech-1", 7u, 0});
  run(200ms);
  Instant now = clock->now();
  auto before = rtp_count(tech);
  command(command::SendWindowFrame{{{"tech-1", 0}}, h264_frame(false, now), 7});
  command(command::SendWindowFrame{{{"tech-1", 0}}, h264_frame(true, now), 8});  // another window
  run(100ms);
  EXPECT_EQ(rtp_count(tech), before);
  command(command::SendWindowFrame{{{"tech-1", 0}}, h264_frame(true, now), 7});
  run(100ms);
  EXPECT_GT(rtp_count(tech), before);
  EXPECT_EQ(driver->find_peer("tech-1")->window_bytes, 3000u);
}

TEST_F(DriverPeers, FileDataIsPacedOnTheFilesChannel) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  run(1100ms);  // past the key-frame request of the connection
  for (int i = 0; i < 4; ++i) command(command::QueueFileData{"tech-1", Bytes(4096, static_cast<std::uint8_t>(i)), true});
  command(command::QueueFileData{"nobody", Bytes(10), true});
  step();
  step();
  run(50ms);
  auto got = [&](std::size_t size) {
    std::size_t n = 0;
    for (const auto& e : tech.channel_events)
      if (auto* m = std::get_if<ChannelMessage>(&e); m && m->bytes.size() == size) ++n;
    return n;
  };
  // No target yet: 64 kbit/s. A full 8 KiB bucket lets two items go; the third goes on the first
  // credit and takes the bucket 4,056 bytes below zero, half a second of earning.
  EXPECT_EQ(got(4096), 3u);
  run(1100ms);
  EXPECT_EQ(got(4096), 4u);
}

TEST_F(DriverPeers, QueuedFileDataLeavesInTheDriversTurnThatWritesIt) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  run(1100ms);  // past the key-frame request of the connection
  command(command::QueueFileData{"tech-1", Bytes(4096, 0x5a), true});
  // One turn and nothing after it: no input, no later turn to carry the packets out.
  (void)driver->timed_work();
  const Instant now = clock->now();
  for (auto& [dest, bytes] : socket->sent)
    if (dest == by_address.begin()->first) tech.receive(now, Datagram{kOurs, dest, std::move(bytes)});
  socket->sent.clear();
  tech.pump(now);
  std::size_t messages = 0;
  for (const auto& e : tech.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e); m && m->bytes.size() == 4096) ++messages;
  EXPECT_EQ(messages, 1u);
}

TEST_F(DriverPeers, CursorShapeIsRememberedForLaterChannels) {
  command(command::BroadcastCursor{Bytes{1, 2, 3}});
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  bool got = false;
  for (const auto& e : tech.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e); m && m->bytes == Bytes{1, 2, 3}) got = true;
  EXPECT_TRUE(got);
}

TEST_F(DriverPeers, LossReportsLowerTheTargetAndRecoveryRaisesIt) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  Instant start = clock->now();
  std::uint32_t ssrc = 0;
  std::size_t reported = 0;
  std::uint8_t feedback = 0;
  auto feed = [&](std::uint8_t fraction_lost, Duration total) {
    Instant end = clock->now() + total;
    while (clock->now() < end) {
      command(command::SendScreenFrame{{"tech-1"}, h264_frame(true, clock->now(), 20'000)});
      for (int i = 0; i < 20; ++i) step();
      if (!ssrc && !tech.rtp.empty()) ssrc = parse_rtp(tech.rtp[0])->header.ssrc;
      // Transport feedback: every packet so far arrived, spaced evenly over the last 100 ms.
      std::vector<std::optional<std::int64_t>> arrivals;
      auto at_us = std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - start).count();
      std::size_t count = tech.rtp.size() - reported;
      for (std::size_t i = 0; i < count; ++i)
        arrivals.push_back(at_us - 100'000 + static_cast<std::int64_t>(i * 100'000 / std::max<std::size_t>(count, 1)));
      if (count) tech.send_rtcp(rtcp::build_transport_feedback(1, ssrc, static_cast<std::uint16_t>(reported), feedback++, arrivals));
      reported = tech.rtp.size();
      rtcp::ReportBlock blk;
      blk.ssrc = ssrc;
      blk.fraction_lost = fraction_lost;
      tech.send_rtcp(rtcp::build_receiver_report(1, blk));
    }
  };
  feed(0, 2s);
  auto targets = of<event::TargetBitrate>();
  ASSERT_FALSE(targets.empty());
  auto before = targets.back().bitrate;
  feed(128, 3s);  // half of the packets lost
  targets = of<event::TargetBitrate>();
  auto low = targets.back().bitrate;
  EXPECT_LT(low, before);
  EXPECT_TRUE(driver->find_peer("tech-1")->rates.severe);
  feed(0, 6s);
  targets = of<event::TargetBitrate>();
  EXPECT_GT(targets.back().bitrate, low);
}

TEST_F(DriverPeers, ShutdownDropsPeersSilently) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  socket->sent.clear();
  EXPECT_FALSE(driver->handle_input(DriverInput{TransportCommand{command::Shutdown{}}}));
  driver->drop_all_peers();
  drain();
  EXPECT_TRUE(socket->sent.empty());
  EXPECT_TRUE(of<event::PeerClosed>().empty());
  EXPECT_FALSE(tech.dtls->closed_by_peer());
}

TEST_F(DriverPeers, PreviewsWaitForAKeyFrameRecoveryAndQueuedFiles) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  auto previews = [&] {
    std::size_t n = 0;
    auto id = tech.channel("previews");
    for (const auto& e : tech.channel_events)
      if (auto* m = std::get_if<ChannelMessage>(&e); m && id && m->id == *id) ++n;
    return n;
  };
  command(command::SendPreview{{"tech-1"}, Bytes(100, 1)});
  run(50ms);
  EXPECT_EQ(previews(), 0u) << "no key frame yet";
  command(command::SendScreenFrame{{"tech-1"}, h264_frame(true, clock->now())});
  command(command::SendPreview{{"tech-1"}, Bytes(100, 2)});
  run(50ms);
  EXPECT_EQ(previews(), 0u) << "within 1 s of the key-frame request of the connection";
  // The technician keeps talking, as a browser's reports would, so that the link counts as alive.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tech.send("input", Bytes{1}));
    run(100ms);
  }
  command(command::QueueFileData{"tech-1", Bytes(10), false});
  command(command::SendPreview{{"tech-1"}, Bytes(100, 3)});  // file data queued ahead
  run(50ms);
  EXPECT_EQ(previews(), 0u);
  command(command::SendPreview{{"tech-1", "nobody"}, Bytes(100, 4)});
  run(50ms);
  EXPECT_EQ(previews(), 1u);
}

// The loop sleeps until the deadline of its turn's timed work. While the pacer holds video, that
// deadline is the pacer's next turn, so the frames leave at the pacer's rate, a burst every few
// milliseconds, however long the other timers sleep (a still screen's SCTP ticks every 250 ms).
TEST_F(DriverPeers, ThePacersTurnsWakeTheLoopWhileItHoldsVideo) {
  auto& tech = technician("tech-1", "10.77.0.2");
  connect("tech-1");
  run(1100ms);  // past the key-frame request of the connection
  run(3s);      // the data channels fall quiet: their timers tick slowly
  auto* peer = driver->find_peer("tech-1");
  ASSERT_NE(peer, nullptr);
  constexpr double kRate = 8'000'000;  // 1,000 bytes a millisecond
  peer->session->set_send_bitrate(kRate);
  step();
  auto rtp_bytes = [&] {
    std::size_t total = 0;
    for (const auto& p : tech.rtp) total += p.size();
    return total;
  };
  // 300 ms of the rate: the pacer holds video for longer than the loop runs below.
  command(command::SendScreenFrame{{"tech-1"}, h264_frame(true, clock->now(), 300'000)});
  const Instant start = clock->now();
  const std::size_t before = rtp_bytes();
  std::size_t turns = 0;
  // The loop with nothing else to wake it: each turn's timed work, then a sleep to its deadline.
  while (clock->now() < start + 200ms) {
    const Instant deadline = driver->timed_work();
    const Instant now = clock->now();
    for (auto& [dest, bytes] : socket->sent) tech.receive(now, Datagram{kOurs, dest, std::move(bytes)});
    socket->sent.clear();
    tech.pump(now);
    tech.outbox.clear();  // its feedback would wake the loop too
    ASSERT_LE(deadline - now, 5ms) << "a turn of the pacer while it holds video";
    clock->set(std::max(deadline, now));
    driver->advance_sessions();
    ++turns;
  }
  const double sent_ms = static_cast<double>(rtp_bytes() - before) / (kRate / 8'000);
  EXPECT_GE(sent_ms, 180.0) << "the rate, over " << turns << " turns";
  EXPECT_LE(sent_ms, 220.0);
}

// The picture's bytes that wait in a pacer are told to the picture's sender (the most any
// technician's pacer holds): frames wait for them rather than stand behind them.
TEST_F(DriverPeers, ThePicturesBytesWaitingInThePacerAreTold) {
  auto& tech1 = technician("tech-1", "10.77.0.2");
  auto& tech2 = technician("tech-2", "10.77.0.3");
  connect("tech-1");
  connect("tech-2");
  run(1100ms);  // past the key frame asked for at the connection
  // Both technicians report as a page does, so that neither is taken for gone.
  auto heard = [&](Duration total) {
    const Instant end = clock->now() + total;
    while (clock->now() < end) {
      for (auto* tech : {&tech1, &tech2}) tech->send_rtcp(rtcp::build_receiver_report(1, rtcp::ReportBlock{}));
      step();
    }
  };
  driver->find_peer("tech-1")->session->set_send_bitrate(8'000'000);  // 1,000 bytes a millisecond
  driver->find_peer("tech-2")->session->set_send_bitrate(4'000'000);  // half that
  heard(5ms);
  EXPECT_EQ(stats->screen_waiting_bytes.load(), 0u);
  command(command::SendScreenFrame{{"tech-1", "tech-2"}, h264_frame(true, clock->now(), 200'000)});
  heard(5ms);
  EXPECT_GT(stats->screen_waiting_bytes.load(), 190'000u) << "the whole frame, less a turn";
  heard(100ms);
  // tech-2's pacer sent 50 ms of the frame's worth at its rate, tech-1's twice that.
  EXPECT_GT(stats->screen_waiting_bytes.load(), 140'000u);
  EXPECT_LT(stats->screen_waiting_bytes.load(), 165'000u);
  heard(500ms);
  EXPECT_EQ(stats->screen_waiting_bytes.load(), 0u);
}
