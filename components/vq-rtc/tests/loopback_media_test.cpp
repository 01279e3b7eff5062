// The picture over the loopback: RTP and its repairs (NACK, RTX, a lost last packet), the playout
// delay, the transport's feedback and the pacer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "loopback_link.hpp"

namespace {

// The one-byte header extension elements of an RTP packet (RFC 8285), by id.
std::map<int, Bytes> extension_elements(const Bytes& p) {
  std::map<int, Bytes> out;
  if (p.size() < 16 || !(p[0] & 0x10)) return out;
  const std::size_t start = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
  if (p[start] != 0xBE || p[start + 1] != 0xDE) return out;
  const std::size_t end = start + 4 + 4 * std::size_t{static_cast<std::uint16_t>((p[start + 2] << 8) | p[start + 3])};
  for (std::size_t i = start + 4; i < end && i < p.size();) {
    if (p[i] == 0) {  // padding
      ++i;
      continue;
    }
    const int id = p[i] >> 4;
    const std::size_t length = (p[i] & 0x0F) + 1u;
    if (id == 15 || i + 1 + length > end) break;
    out[id] = Bytes(p.begin() + static_cast<std::ptrdiff_t>(i + 1), p.begin() + static_cast<std::ptrdiff_t>(i + 1 + length));
    i += 1 + length;
  }
  return out;
}

}  // namespace

TEST_F(Loopback, VideoFramesArriveAsRtpAndNackIsAnsweredWithRtx) {
  connect();
  Bytes frame{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 1, 0x65};
  frame.resize(frame.size() + 5000, 0x11);
  ASSERT_TRUE(session->write_media("0", 108, now, 3000, 90000, frame).ok());
  EXPECT_FALSE(session->write_media("0", 96, now, 3000, 90000, frame).ok()) << "payload type not negotiated";
  EXPECT_FALSE(session->write_media("7", 108, now, 3000, 90000, frame).ok()) << "no such media";
  run(100ms);
  // SPS, PPS and five FU-A packets, then the last of them once more as nothing followed it.
  ASSERT_EQ(peer.rtp.size(), 8u);
  EXPECT_EQ(parse_rtp(peer.rtp.back())->header.payload_type, 109);
  peer.rtp.pop_back();
  auto offered = *parse_sdp(offer->sdp);
  std::vector<std::uint16_t> sequences;
  for (std::size_t i = 0; i < peer.rtp.size(); ++i) {
    auto v = parse_rtp(peer.rtp[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header.payload_type, 108);
    EXPECT_EQ(v->header.marker, i + 1 == peer.rtp.size());
    EXPECT_NE(offer->sdp.find("a=ssrc:" + std::to_string(v->header.ssrc) + " cname:"), std::string::npos);
    sequences.push_back(v->header.sequence);
  }
  EXPECT_EQ(static_cast<std::uint16_t>(sequences.back() - sequences.front()), 6);
  // The receiver's transport feedback shows all eight arrived (transport-wide numbers from 0): no
  // more probes.
  peer.send_rtcp(rtcp::build_transport_feedback(1, parse_rtp(peer.rtp[0])->header.ssrc, 0, 0,
                                                std::vector<std::optional<std::int64_t>>(8, 1'000'000)));

  // NACK for the third packet: it comes again on the RTX stream with its original sequence number.
  const auto original = *parse_rtp(peer.rtp[2]);
  peer.send_rtcp(rtcp::build_nack(1, original.header.ssrc, {sequences[2]}));
  run(50ms);
  ASSERT_EQ(peer.rtp.size(), 8u);
  auto rtx = parse_rtp(peer.rtp.back());
  EXPECT_EQ(rtx->header.payload_type, 109);
  EXPECT_NE(rtx->header.ssrc, original.header.ssrc);
  EXPECT_EQ(rtx->header.timestamp, original.header.timestamp);
  const Bytes& p = peer.rtp.back();
  EXPECT_EQ((p[rtx->payload_offset] << 8) | p[rtx->payload_offset + 1], sequences[2]);
  EXPECT_TRUE(std::equal(p.begin() + static_cast<std::ptrdiff_t>(rtx->payload_offset) + 2, p.end(),
                         peer.rtp[2].begin() + static_cast<std::ptrdiff_t>(original.payload_offset)));
  EXPECT_GT(session->media_stats("0")->bytes_resent, 0u);
}

// A receiver that lost most of a large frame asks for all of it, and asks again every round trip
// for what is still missing: the answers stay within a third of the pacer's rate a second, and a
// packet goes again at most once in 50 ms.
TEST_F(Loopback, NackAnswersAreBounded) {
  connect();
  const auto sequences = send_at_300k(0x65, 40);
  ASSERT_GE(sequences.size(), 38u);
  const auto ssrc = parse_rtp(peer.rtp.front())->header.ssrc;
  auto answers = [&] { return static_cast<int>(take_retransmitted().size()); };
  answers();

  peer.send_rtcp(rtcp::build_nack(1, ssrc, {sequences.front()}));
  run(10ms);
  peer.send_rtcp(rtcp::build_nack(1, ssrc, {sequences.front()}));
  run(200ms);
  EXPECT_EQ(answers(), 1) << "asked again 10 ms later";

  peer.send_rtcp(rtcp::build_nack(1, ssrc, sequences));
  run(500ms);
  const int all = answers();
  EXPECT_GE(all, 7);
  EXPECT_LE(all, 10);

  run(1s);
  peer.send_rtcp(rtcp::build_nack(1, ssrc, {sequences.front(), sequences.back()}));
  run(200ms);
  EXPECT_EQ(answers(), 2) << "a second later both go again";
}

// A key frame makes the frames before it unneeded: answers to NACKs for them that still wait
// go, and later NACKs for them go unanswered, so that on a link that just lost them the key frame
// is not held behind their repairs. The key frame's own packets are still repaired.
TEST_F(Loopback, RepairsOfFramesBeforeAKeyFrameGiveWayToIt) {
  connect();
  const auto before_key = send_at_300k(0x41, 10);  // not a key frame
  ASSERT_GE(before_key.size(), 10u);
  const auto ssrc = parse_rtp(peer.rtp.front())->header.ssrc;
  take_retransmitted();

  // Asked for all of the delta frame: at 300 kbit/s most answers still wait when the key frame comes.
  peer.send_rtcp(rtcp::build_nack(1, ssrc, before_key));
  step();
  Bytes key{0, 0, 0, 1, 0x65};
  key.resize(key.size() + 3 * 1100, 0x22);
  ASSERT_TRUE(session->write_media("0", 108, now, 6000, 90000, key).ok());
  run(1s);
  std::size_t early = 0;
  for (auto seq : take_retransmitted()) early += std::count(before_key.begin(), before_key.end(), seq);
  EXPECT_LE(early, 2u) << "the waiting answers went with the key frame";

  run(1s);
  take_retransmitted();
  peer.send_rtcp(rtcp::build_nack(1, ssrc, {before_key.front(), before_key.back()}));
  run(300ms);
  EXPECT_TRUE(take_retransmitted().empty()) << "packets before the key frame";
  const auto after = static_cast<std::uint16_t>(before_key.back() + 2);  // the key frame's second packet
  peer.send_rtcp(rtcp::build_nack(1, ssrc, {after}));
  run(300ms);
  EXPECT_EQ(take_retransmitted(), std::vector<std::uint16_t>{after});
}

// A key frame half the sequence numbers back (16 s of a 20 Mbit/s picture) is, modulo 2^16,
// ahead of every packet sent since: the packets after it are still repaired, to the wrap and past.
TEST_F(Loopback, RepairsGoOnLongAfterAKeyFrame) {
  connect();
  session->set_send_bitrate(50e6);
  Bytes key{0, 0, 0, 1, 0x65};
  key.resize(key.size() + 3 * 1100, 0x22);
  ASSERT_TRUE(session->write_media("0", 108, now, 3000, 90000, key).ok());
  run(50ms);
  const auto ssrc = parse_rtp(peer.rtp.front())->header.ssrc;
  const auto key_first = media_sequences().front();
  Bytes delta{0, 0, 0, 1, 0x41};
  delta.resize(delta.size() + 100 * 1100, 0x11);
  std::uint64_t rtp_time = 6000;
  for (std::size_t sent = 0; sent < 40'000; sent += 100) {
    peer.rtp.clear();
    ASSERT_TRUE(session->write_media("0", 108, now, rtp_time += 3000, 90000, delta).ok());
    run(25ms);
    const auto since_key = static_cast<std::uint16_t>(media_sequences().back() - key_first);
    // Before the sequence numbers pass half way, just after, and well after.
    if (sent % 10'000 != 0 && !(since_key >= 32'800 && since_key < 32'900)) continue;
    SCOPED_TRACE(::testing::Message() << since_key << " packets after the key frame");
    const auto asked = media_sequences()[50];
    peer.send_rtcp(rtcp::build_nack(1, ssrc, {asked}));
    run(50ms);
    const auto resent = retransmitted();
    EXPECT_EQ(std::count(resent.begin(), resent.end(), asked), 1);
  }
}

// Loss on a still screen: in a sparse stream a small frame goes twice at once (the copies as
// retransmissions) and a larger one has its last packet sent once more about a frame interval
// later when nothing followed it. The frames of a moving picture go once.
TEST_F(Loopback, FramesOfASparseStreamAreSentTwiceOrProbed) {
  connect();
  auto retransmitted = [&] {
    auto out = Loopback::retransmitted();
    std::sort(out.begin(), out.end());
    return out;
  };
  Bytes small{0, 0, 0, 1, 0x41, 0x9a, 0x10, 0x20};
  small.resize(2500, 0x44);  // three packets
  ASSERT_TRUE(session->write_media("0", 108, now, 0, 90000, small).ok());
  run(20ms);
  const auto first = media_sequences(0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(retransmitted(), first) << "each packet of the small frame twice";

  // A moving picture: a frame every 20 ms. Once more than ten came within a second, each goes
  // once and the last of them is not probed.
  std::size_t mark = peer.rtp.size();
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(session->write_media("0", 108, now, 1800u * i, 90000, small).ok());
    run(20ms);
  }
  EXPECT_EQ(media_sequences(mark).size(), 90u);
  const auto copied = retransmitted().size();
  EXPECT_LE(copied, 3u + 3u * 10u) << "copies only while the stream was sparse";
  run(200ms);
  EXPECT_EQ(retransmitted().size(), copied);
  run(1s);  // sparse again

  // A larger change after the pause: its last packet once more, a frame interval later.
  Bytes large{0, 0, 0, 1, 0x41, 0x9a};
  large.resize(8000, 0x55);  // seven packets
  mark = peer.rtp.size();
  ASSERT_TRUE(session->write_media("0", 108, now, 90000, 90000, large).ok());
  run(30ms);  // the pacer's bursts of 5 ms at 2.5 Mbit/s
  const auto seven = media_sequences(mark);
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(retransmitted().size(), copied) << "not before a frame interval has passed";
  run(60ms);
  const auto now_copied = retransmitted();
  ASSERT_EQ(now_copied.size(), copied + 1);
  EXPECT_NE(std::find(now_copied.begin(), now_copied.end(), seven.back()), now_copied.end());
}

// The repair of a lost last packet. What a test sees of each video packet the session sent.
struct SentCopy {
  Instant at;
  std::uint16_t carried;    // the media sequence number (a retransmission's original one)
  std::uint16_t transport;  // transport-wide sequence number
  bool marker;
  bool lost;
};

struct TailRepairLink : Link {
  std::vector<SentCopy> copies;
  // Once set, the first `lost_copies` copies of every packet that ends a frame are lost.
  bool losing = false;
  std::size_t lost_copies = 0;
  std::uint32_t ssrc = 0;

  // Connects, sends a first frame, and tells the session the round trip when given one.
  void start(std::optional<Duration> round_trip) {
    connect();
    lose = [this](const Bytes& p) {
      const auto v = parse_rtp(p);
      if (!v || (v->header.payload_type != 108 && v->header.payload_type != 109)) return false;
      const std::uint16_t carried =
          v->header.payload_type == 108
              ? v->header.sequence
              : static_cast<std::uint16_t>((p[v->payload_offset] << 8) | p[v->payload_offset + 1]);
      const auto ext = extension_elements(p).at(kExtTransportCcId);
      const auto transport = static_cast<std::uint16_t>((ext[0] << 8) | ext[1]);
      const auto before = copies_of(carried).size();
      const bool lost = losing && v->header.marker && before < lost_copies;
      copies.push_back({now, carried, transport, v->header.marker, lost});
      return lost;
    };
    Bytes first{0, 0, 0, 1, 0x65};
    first.resize(3000, 0x22);
    ASSERT_TRUE(session->write_media("0", 108, now, 0, 90000, first).ok());
    run(20ms);
    ssrc = parse_rtp(peer.rtp.front())->header.ssrc;
    if (round_trip) {
      // The receiver's report of our sender report, with a holding time that leaves the round trip.
      ASSERT_TRUE(peer.last_sr);
      run(*round_trip);
      rtcp::ReportBlock block;
      block.ssrc = ssrc;
      block.last_sr = peer.last_sr->second;
      const auto held = std::chrono::duration_cast<std::chrono::microseconds>(now - peer.last_sr->first - *round_trip);
      block.delay_since_last_sr = static_cast<std::uint32_t>(held.count() * 65536 / 1'000'000);
      peer.send_rtcp(rtcp::build_receiver_report(1, block));
    }
    run(1s);  // sparse again
    copies.clear();
  }
  // Sends a frame of `bytes` in the current step and returns its last packet's sequence number.
  std::uint16_t send_frame(std::size_t bytes) {
    Bytes frame{0, 0, 0, 1, 0x41, 0x9a};
    frame.resize(bytes, 0x55);
    EXPECT_TRUE(session->write_media("0", 108, now, 90000, 90000, frame).ok());
    for (int i = 0; i < 40 && std::none_of(copies.begin(), copies.end(), [](const SentCopy& c) { return c.marker; }); ++i)
      step();
    for (const auto& c : copies)
      if (c.marker) return c.carried;
    ADD_FAILURE() << "the frame's last packet never went";
    return 0;
  }
  std::vector<SentCopy> copies_of(std::uint16_t sequence) const {
    std::vector<SentCopy> out;
    for (const auto& c : copies)
      if (c.carried == sequence) out.push_back(c);
    return out;
  }
  // Transport feedback on the copies given (received or lost), as one range from the first.
  void feedback(const std::vector<SentCopy>& on, bool received) {
    const std::uint16_t base = on.front().transport, top = on.back().transport;
    std::vector<std::optional<std::int64_t>> arrivals;
    for (std::uint16_t t = base;; ++t) {
      const bool listed = std::any_of(on.begin(), on.end(), [&](const SentCopy& c) { return c.transport == t; });
      if (listed && !received)
        arrivals.push_back(std::nullopt);
      else
        arrivals.push_back(5'000'000 + 1000 * static_cast<std::int64_t>(arrivals.size()));
      if (t == top) break;
    }
    peer.send_rtcp(rtcp::build_transport_feedback(1, ssrc, base, 0, arrivals));
  }
};

// A frame's lost last packet shows the receiver nothing until a later packet comes, so the sender
// sends it again: a frame interval after it (a small frame's went twice at once), then every
// round trip and a little more, five copies at most; before the round trip is measured, every
// 100 ms. Here no feedback comes and every copy is lost.
TEST(LoopbackTailRepair, ALostLastPacketGoesAgainEveryRoundTrip) {
  struct Case {
    const char* name;
    std::optional<Duration> round_trip;
    std::size_t bytes;
    std::size_t at_once;  // copies sent with the frame
    Duration first;       // from the frame's last packet to the first later copy
    Duration interval;    // between the later copies
  };
  const Case cases[] = {
      {"large frame, round trip 80 ms", 80ms, 8000, 1, 40ms, 100ms},
      {"large frame, round trip 30 ms", 30ms, 8000, 1, 40ms, 50ms},
      {"large frame, round trip 400 ms", 400ms, 8000, 1, 40ms, 250ms},
      {"large frame, round trip not measured", std::nullopt, 8000, 1, 40ms, 100ms},
      {"small frame, round trip 80 ms", 80ms, 1500, 2, 100ms, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailRepairLink link;
    link.start(c.round_trip);
    if (::testing::Test::HasFatalFailure()) return;
    link.losing = true;
    link.lost_copies = 100;
    const auto last = link.send_frame(c.bytes);
    link.run(2s);
    const auto all = link.copies_of(last);
    ASSERT_EQ(all.size(), c.at_once + 4) << "four more copies, then it gives up";
    for (std::size_t i = 1; i < c.at_once; ++i) EXPECT_EQ(all[i].at, all[0].at);
    const auto first = all[c.at_once].at - all[0].at;
    EXPECT_GE(first, c.first);
    EXPECT_LE(first, c.first + 10ms);
    for (std::size_t i = c.at_once + 1; i < all.size(); ++i) {
      EXPECT_GE(all[i].at - all[i - 1].at, c.interval);
      EXPECT_LE(all[i].at - all[i - 1].at, c.interval + 10ms);
    }
  }
}

// Transport feedback ends the repair or hurries it: a copy shown to have arrived ends it (before
// the first probe, no probe at all), and every copy shown lost sends the next at once.
TEST(LoopbackTailRepair, FeedbackEndsOrHurriesTheRepair) {
  {
    SCOPED_TRACE("the last packet arrived: no probe");
    TailRepairLink link;
    link.start(80ms);
    if (::testing::Test::HasFatalFailure()) return;
    const auto last = link.send_frame(8000);
    link.feedback(link.copies_of(last), true);
    link.run(1s);
    EXPECT_EQ(link.copies_of(last).size(), 1u);
  }
  {
    SCOPED_TRACE("the packet and the first probe lost, the second probe arrives");
    TailRepairLink link;
    link.start(80ms);
    if (::testing::Test::HasFatalFailure()) return;
    link.losing = true;
    link.lost_copies = 2;
    const auto last = link.send_frame(8000);
    link.run(45ms);
    auto all = link.copies_of(last);
    ASSERT_EQ(all.size(), 2u) << "the packet and the probe";
    EXPECT_TRUE(all[0].lost && all[1].lost);
    // The feedback shows both lost (a later packet arrived, say): the next copy goes at once, not
    // a round trip after the probe.
    link.feedback(all, false);
    link.step();
    link.step();  // what the feedback queued is sent
    all = link.copies_of(last);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_LE(all[2].at - all[1].at, 15ms);
    EXPECT_FALSE(all[2].lost);
    // Its arrival, in the next feedback, ends the repair.
    link.feedback({all[2]}, true);
    link.run(1s);
    EXPECT_EQ(link.copies_of(last).size(), 3u);
  }
}

// A receiver asks again for a lost packet only a few times, a round trip apart, and then waits
// seconds for a key frame; on a short round trip its asks run out while the answers are still
// being lost. An answer the transport feedback shows lost therefore goes again at once, without
// a new ask, three times; when the fourth is lost too, a key frame is asked for. An answer shown
// to have arrived ends it.
TEST(LoopbackRepair, AnswersShownLostGoAgainAtOnceAndThenAKeyFrameIsAskedFor) {
  TailRepairLink link;
  link.start(40ms);
  if (::testing::Test::HasFatalFailure()) return;
  link.session->set_send_bitrate(2'000'000);
  const auto last = link.send_frame(8000);
  const auto lost = static_cast<std::uint16_t>(last - 3), arrives = static_cast<std::uint16_t>(last - 2);
  link.peer.send_rtcp(rtcp::build_nack(1, link.ssrc, {lost, arrives}));
  link.step();
  link.step();
  ASSERT_EQ(link.copies_of(lost).size(), 2u) << "the packet and its answer";
  ASSERT_EQ(link.copies_of(arrives).size(), 2u);
  link.feedback({link.copies_of(arrives).back()}, true);
  for (std::size_t answers = 1; answers <= 4; ++answers) {
    SCOPED_TRACE(answers);
    ASSERT_EQ(link.copies_of(lost).size(), answers + 1);
    link.events.clear();
    link.feedback({link.copies_of(lost).back()}, false);
    link.step();
    link.step();
    const bool again = answers < 4;
    EXPECT_EQ(link.copies_of(lost).size(), answers + 1 + (again ? 1 : 0)) << "the answer went again at once";
    EXPECT_EQ(link.of<KeyFrameRequested>().size(), again ? 0u : 1u);
  }
  link.run(500ms);
  EXPECT_EQ(link.copies_of(lost).size(), 5u);
  EXPECT_EQ(link.copies_of(arrives).size(), 2u) << "its answer arrived";
}

// The playout-delay extension is offered on video only and written only when the answer takes
// it: then every video packet, retransmissions included, asks for no delay at least and 100 ms at
// most; sound never carries it, and an answer without it leaves the packets as they were.
TEST(LoopbackPlayoutDelay, SentOnlyWhenTheAnswerTakesIt) {
  for (const bool takes : {false, true}) {
    SCOPED_TRACE(takes ? "the answer takes the extension" : "the answer leaves it out");
    Link link;
    link.peer.takes_playout_delay = takes;
    link.connect();
    const auto offered = *parse_sdp(link.offer->sdp);
    ASSERT_EQ(offered.media.size(), 3u);
    EXPECT_EQ(offered.media[0].extmap.at(std::string(kExtPlayoutDelay)), kExtPlayoutDelayId);
    EXPECT_FALSE(offered.media[1].extmap.contains(std::string(kExtPlayoutDelay))) << "not on sound";

    Bytes frame{0, 0, 0, 1, 0x65};
    frame.resize(frame.size() + 3000, 0x22);
    ASSERT_TRUE(link.session->write_media("0", 108, link.now, 3000, 90000, frame).ok());
    ASSERT_TRUE(link.session->write_media("1", 111, link.now, 960, 48000, Bytes(40, 0x33)).ok());
    link.run(50ms);
    const auto first = *parse_rtp(link.peer.rtp.front());
    link.peer.send_rtcp(rtcp::build_nack(1, first.header.ssrc, {first.header.sequence}));
    link.run(50ms);

    int video = 0, audio = 0, rtx = 0;
    for (const auto& p : link.peer.rtp) {
      const auto v = *parse_rtp(p);
      const auto ext = extension_elements(p);
      EXPECT_TRUE(ext.contains(kExtMidId) && ext.contains(kExtTransportCcId));
      if (v.header.payload_type == 111) {
        ++audio;
        EXPECT_EQ(ext.size(), 2u);
        continue;
      }
      (v.header.payload_type == 109 ? rtx : video)++;
      if (!takes) {
        EXPECT_EQ(ext.size(), 2u);
      } else {
        ASSERT_TRUE(ext.contains(kExtPlayoutDelayId));
        EXPECT_EQ(ext.at(kExtPlayoutDelayId), (Bytes{0x00, 0x00, 0x0A}));
      }
    }
    EXPECT_EQ(video, 3);
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(rtx, 4) << "the small frame's three packets sent twice, and the answer to the NACK";
  }
}

// A receiver's report covers the packets after those its previous one reached: the statistics also
// say when the first of them left the pacer (the loss cap tells losses that a lower rate already
// answered from new ones). The first report's start is not known.
TEST_F(Loopback, FeedbackBecomesEventsAndStatistics) {
  connect();
  Bytes frame{0, 0, 0, 1, 0x65};
  frame.resize(3000, 0x22);
  ASSERT_TRUE(session->write_media("0", 108, now, 0, 90000, frame).ok());
  run(600ms);
  const auto ssrc = parse_rtp(peer.rtp[0])->header.ssrc;
  auto highest = [&] {
    std::uint16_t most = 0;
    for (const auto& packet : peer.rtp)
      if (auto rtp = parse_rtp(packet); rtp && rtp->header.ssrc == ssrc) most = rtp->header.sequence;
    return most;
  };
  peer.send_rtcp(rtcp::build_pli(1, ssrc));
  rtcp::ReportBlock blk;
  blk.ssrc = ssrc;
  blk.fraction_lost = 128;
  blk.highest_sequence = highest();
  peer.send_rtcp(rtcp::build_receiver_report(1, blk));
  // Transport feedback for the packets sent so far (their transport-wide numbers start at 0).
  std::vector<std::optional<std::int64_t>> arrivals;
  for (std::size_t i = 0; i < peer.rtp.size(); ++i) arrivals.push_back(1'000'000 + 1000 * static_cast<std::int64_t>(i));
  peer.send_rtcp(rtcp::build_transport_feedback(1, ssrc, 0, 0, arrivals));
  run(600ms);
  const auto requests = of<KeyFrameRequested>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mid, "0");
  EXPECT_EQ(session->media_stats("0")->loss_fraction, 0.5);
  const auto stats = of<MediaEgressStats>();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back().mid, "0");
  EXPECT_EQ(stats.back().loss_fraction, 0.5);
  EXPECT_GE(stats.back().bytes_sent, 3000u);
  EXPECT_EQ(stats.back().loss_sent_from, std::nullopt);
  EXPECT_FALSE(of<BandwidthEstimate>().empty());

  const Instant written = now;
  ASSERT_TRUE(session->write_media("0", 108, now, 3000, 90000, frame).ok());
  run(600ms);
  blk.highest_sequence = highest();
  blk.fraction_lost = 64;
  peer.send_rtcp(rtcp::build_receiver_report(1, blk));
  run(600ms);
  const auto from = session->media_stats("0")->loss_sent_from;
  ASSERT_TRUE(from.has_value());
  EXPECT_GE(*from, written);
  EXPECT_LE(*from, written + 10ms);
  EXPECT_EQ(of<MediaEgressStats>().back().loss_sent_from, from);
  EXPECT_EQ(of<MediaEgressStats>().back().loss_fraction, 0.25);
}

TEST_F(Loopback, PacerSpreadsABurst) {
  connect();
  session->set_send_bitrate(2'000'000);
  Bytes frame{0, 0, 0, 1, 0x65};
  frame.resize(100'000, 0x33);  // 88 packets: 0.4 s at 2 Mbit/s, and no faster however much waits
  ASSERT_TRUE(session->write_media("0", 108, now, 0, 90000, frame).ok());
  step();
  const auto first = sent_rtp.size();
  EXPECT_LT(first, 20u) << "not all at once";
  // What waits is the picture's, and the picture's sender is told so.
  EXPECT_GT(session->waiting_bytes("0"), 70'000u);
  EXPECT_EQ(session->waiting_bytes("0"), session->pacer_state(now).bytes);
  EXPECT_EQ(session->waiting_bytes("1"), 0u);
  run(150ms);
  const auto middle = sent_rtp.size();
  EXPECT_GT(middle, first);
  EXPECT_LT(middle, 88u);
  run(300ms);
  EXPECT_EQ(sent_rtp.size(), 89u) << "queue drained at the rate (and the last packet probed)";
  EXPECT_EQ(session->waiting_bytes("0"), 0u);
}

// The send statistics count what has left the pacer: the loss cap reads the receiver's loss
// reports against that rate, and a frame still waiting here has not reached the link.
TEST_F(Loopback, SendStatisticsCountWhatLeftThePacer) {
  connect();
  session->set_send_bitrate(2'000'000);
  Bytes frame{0, 0, 0, 1, 0x65};
  frame.resize(100'000, 0x33);
  ASSERT_TRUE(session->write_media("0", 108, now, 0, 90000, frame).ok());
  step();
  const auto waiting = *session->media_stats("0");
  EXPECT_GT(waiting.bytes_sent, 0u);
  EXPECT_LT(waiting.bytes_sent, 30'000u) << "20 ms of 2 Mbit/s and a packet";
  EXPECT_EQ(waiting.bytes_resent, 0u);
  run(500ms);
  const auto drained = *session->media_stats("0");
  EXPECT_GE(drained.bytes_sent, 100'000u);
  EXPECT_LT(drained.bytes_sent, 110'000u);
  EXPECT_GT(drained.bytes_resent, 0u) << "the last packet's probe, once it went";
}

// A busy computer wakes the transport thread 20-50 ms after the pacer asked for its next turn, now
// and then more. A turn sends at most 5 ms of the rate (two packets at least) however late it
// comes: a router with a shallow queue drops what a burst brings beyond it. While video waits, the
// pacer then asks for its next turns sooner and makes up 12 ms of the time it slept, at 1.25 times
// the rate at most; the rest is lost, as all of it is without the catch-up. When the rate is the
// link's, what is made up stands in the router's queue.
TEST(LoopbackPacer, ALateTurnSendsOneBurstAndTheTimeIsMadeUpInTurnsSoonAfter) {
  for (const bool catch_up : {true, false}) {
    SCOPED_TRACE(catch_up ? "with the catch-up" : "without it");
    Link link;
    SessionConfig config;
    config.pacer_catch_up = catch_up;
    link.session = std::move(Session::create(config, link.now)).value();
    link.connect();
    if (::testing::Test::HasFatalFailure()) return;
    constexpr double kRate = 8'000'000;  // 1,000 bytes a millisecond: 5,000 bytes a burst
    link.session->set_send_bitrate(kRate);
    link.run(1s);  // a pause
    const std::size_t before = link.rtp_bytes_sent();
    Bytes frame{0, 0, 0, 1, 0x65};
    frame.resize(300'000, 0x33);  // 300 ms of the rate: more than the turns below send
    ASSERT_TRUE(link.session->write_media("0", 108, link.now, 0, 90000, frame).ok());
    std::size_t most = 0;  // the most one turn sent
    std::size_t last = before;
    // A turn `advance` after the last; what it sent, and the next turn the session asks for.
    auto turn = [&](Duration advance) {
      link.step(advance);
      link.step(0ms);
      most = std::max(most, link.rtp_bytes_sent() - last);
      last = link.rtp_bytes_sent();
    };
    turn(0ms);
    // Turns when asked for 30 ms, then one 40 ms late, then turns when asked for another 200 ms.
    const Instant start = link.now;
    while (link.now < start + 30ms) turn(*link.asked - link.now);
    turn(40ms);
    const std::size_t at_the_late_turn = link.rtp_bytes_sent() - before;
    const Instant late = link.now;
    while (link.now < late + 200ms) turn(*link.asked - link.now);
    EXPECT_LE(most, 5'000u + 2 * 1300u) << "one burst a turn, the late one too";
    const double elapsed_ms = std::chrono::duration<double, std::milli>(link.now - start).count();
    // The pacer counts the packets before SRTP adds its tag (16 bytes of about 1,200).
    const double sent = static_cast<double>(link.rtp_bytes_sent() - before) * 1184 / 1200;
    EXPECT_LE(sent, 1'000.0 * elapsed_ms + 5'000 + 1300);
    if (catch_up) {
      EXPECT_GE(sent, 1'000.0 * (elapsed_ms - 40 + 12) - 1300) << "12 ms of the 40 slept are made up";
      EXPECT_LE(sent, 1'000.0 * (elapsed_ms - 40 + 12) + 5'000 + 1300) << "no more of them";
      EXPECT_LE(static_cast<double>(link.rtp_bytes_sent() - before - at_the_late_turn), 1.25 * 1'000 * 200 + 5'000 + 1300)
          << "at 1.25 times the rate at most";
    } else {
      EXPECT_LE(sent, 1'000.0 * (elapsed_ms - 30) + 5'000 + 1300) << "the time slept is lost";
    }
  }
}

// On a busy computer every wake of the transport thread comes a few milliseconds after the time
// it asked for, not only now and then. While video waits the pacer asks for its next turn as soon
// as its allowance holds a couple of packets again, and a turn sends what the time since the last
// one carried when that was 12 ms or less: the rate holds while each turn comes within that.
// Asked for only once a whole burst was back, a turn 4 ms late sent 5 ms of the rate in 8-9 ms;
// with one burst of 5 ms a turn, 7 ms late sent 0.68 of the rate. Later at every turn, the pacer
// makes up no more than 12 ms of what it is owed (more would stand in the router's queue), and
// sends about three quarters of the rate.
TEST(LoopbackPacer, TurnsThatEachComeLateStillKeepTheRate) {
  struct Case {
    Duration late;
    double least_share;
  };
  for (const Case c : {Case{0ms, 0.97}, Case{2ms, 0.97}, Case{4ms, 0.97}, Case{7ms, 0.97}, Case{9ms, 0.7}}) {
    const Duration late = c.late;
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) + " ms late");
    Link link;
    link.connect();
    if (::testing::Test::HasFatalFailure()) return;
    constexpr double kRate = 8'000'000;  // 1,000 bytes a millisecond: 5,000 bytes a burst
    link.session->set_send_bitrate(kRate);
    link.run(1s);
    const std::size_t before = link.rtp_bytes_sent();
    Bytes frame{0, 0, 0, 1, 0x65};
    frame.resize(400'000, 0x33);  // 400 ms of the rate: it waits all through the turns below
    ASSERT_TRUE(link.session->write_media("0", 108, link.now, 0, 90000, frame).ok());
    link.step(0ms);
    const Instant start = link.now;
    std::size_t last = link.rtp_bytes_sent();
    Instant last_turn = link.now;
    while (link.now < start + 300ms) {
      link.step(*link.asked + late - link.now);
      link.step(0ms);
      // What one turn sent: a burst, or what the time since the last turn carried when that was
      // 12 ms or less, and the packet that passes it (SRTP's tag included).
      double since_ms = std::chrono::duration<double, std::milli>(link.now - last_turn).count();
      if (since_ms > 12.0) since_ms = 0;
      EXPECT_LE(static_cast<double>(link.rtp_bytes_sent() - last), std::max(5'000.0, 1'000.0 * since_ms) + 2 * 1300) << "one burst a turn";
      last = link.rtp_bytes_sent();
      last_turn = link.now;
    }
    const double elapsed_ms = std::chrono::duration<double, std::milli>(link.now - start).count();
    // The pacer counts the packets before SRTP adds its tag (16 bytes of about 1,200).
    const double sent = static_cast<double>(link.rtp_bytes_sent() - before) * 1184 / 1200;
    EXPECT_GE(sent, c.least_share * 1'000.0 * elapsed_ms) << "the rate";
    EXPECT_LE(sent, 1'000.0 * elapsed_ms + 5'000 + 1300);
  }
}

// After a fall of the link the frames made for the old rate are not pushed into its full queue. A
// fall of the send rate to 60 % or less, while the pacer holds more than a tenth of a second of
// the new rate (then, or within a second as frames made before the encoder took the new rate
// come), drops the frames not yet begun (the one partly sent keeps its rest) and the frames after
// them until the key frame it asks for, and leaves NACKs for them unanswered. A smaller fall, or a
// pacer that holds little, drops nothing.
TEST(LoopbackPacer, AFallOfTheRateDropsTheFramesMadeForTheOldOne) {
  struct Case {
    const char* name;
    double to;
    bool drops;
    bool frames_after = false;  // the frames come after the fall (an encoder not yet at the new rate)
    std::uint32_t frames = 4;   // of 40 kB each
  };
  for (const Case c : {Case{"16 to 2 Mbit/s", 2e6, true}, Case{"16 to 12 Mbit/s", 12e6, false},
                       Case{"16 to 8 Mbit/s, 150 ms of it waiting", 8e6, true},
                       Case{"16 to 8 Mbit/s, 70 ms of it waiting", 8e6, false, false, 2},
                       Case{"16 to 2 Mbit/s, the frames a little later", 2e6, true, true}}) {
    SCOPED_TRACE(c.name);
    Link link;
    link.connect();
    if (::testing::Test::HasFatalFailure()) return;
    link.session->set_send_bitrate(16e6);
    link.run(200ms);
    if (c.frames_after) {
      link.session->set_send_bitrate(c.to);
      link.run(200ms);
    }
    for (std::uint32_t i = 1; i <= c.frames; ++i) {
      Bytes frame{0, 0, 0, 1, 0x41};
      frame.resize(40'000, 0x11);
      ASSERT_TRUE(link.session->write_media("0", 108, link.now, 3000 * i, 90000, frame).ok());
    }
    link.step();  // a turn: part of the first frame leaves
    if (!c.frames_after) {
      link.events.clear();
      link.session->set_send_bitrate(c.to);
    }
    link.run(1s);
    std::map<std::uint32_t, std::set<std::uint16_t>> frames;  // what arrived, by timestamp
    std::uint32_t ssrc = 0;
    for (const auto& p : link.peer.rtp)
      if (auto v = parse_rtp(p); v && v->header.payload_type == 108) {
        frames[v->header.timestamp].insert(v->header.sequence);
        ssrc = v->header.ssrc;
      }
    const std::size_t per_frame = frames.begin()->second.size();
    EXPECT_GE(per_frame, 34u) << "the frame partly sent went whole";
    EXPECT_EQ(frames.size(), c.drops ? 1u : c.frames);
    EXPECT_EQ(link.of<KeyFrameRequested>().size(), c.drops ? 1u : 0u);
    EXPECT_EQ(link.session->media_stats("0")->sheds, c.drops ? 1u : 0u);
    if (!c.drops) continue;
    // The receiver asks for the second frame's first packets: they are gone for good.
    const auto last_sent = *frames.begin()->second.rbegin();
    std::size_t before = link.peer.rtp.size();
    link.peer.send_rtcp(rtcp::build_nack(1, ssrc, {static_cast<std::uint16_t>(last_sent + 1), static_cast<std::uint16_t>(last_sent + 2)}));
    link.run(300ms);
    for (std::size_t i = before; i < link.peer.rtp.size(); ++i)
      EXPECT_NE(parse_rtp(link.peer.rtp[i])->header.payload_type, 109) << "no answer";
    // The key frame asked for goes out.
    Bytes key{0, 0, 0, 1, 0x65};
    key.resize(8'000, 0x22);
    ASSERT_TRUE(link.session->write_media("0", 108, link.now, 30000, 90000, key).ok());
    before = link.peer.rtp.size();
    link.run(200ms);
    EXPECT_GE(link.peer.rtp.size() - before, 7u);
    // The dropped packets never left: the key frame takes up their sequence numbers, and the
    // receiver sees no gap that its reports would count as packets the link lost.
    std::optional<std::uint16_t> previous;
    std::size_t gaps = 0;
    for (const auto& p : link.peer.rtp)
      if (auto v = parse_rtp(p); v && v->header.payload_type == 108) {
        if (previous && v->header.sequence != static_cast<std::uint16_t>(*previous + 1)) ++gaps;
        previous = v->header.sequence;
      }
    EXPECT_EQ(gaps, 0u);
  }
}

TEST(LoopbackPacer, AKeyFrameGoesAheadOfTheFramesStillWaiting) {
  struct Case {
    const char* name;
    bool waiting;  // delta frames still wait in the pacer when the key frame comes
    bool fall;     // the send rate has just fallen from 16 to 8 Mbit/s (frames of 24 kB, not 20)
    std::chrono::milliseconds within;  // the key frame is through
  };
  // At 2 Mbit/s the key frame (8 kB) takes 35 ms, the rest of the frame partly sent about 75 ms,
  // the two frames behind it 160 ms. At 8 Mbit/s the key frame takes 8 ms, the rest of the frame
  // partly sent (24 kB) 10-20 ms; after the fall the pacer holds less than 100 ms of the new rate,
  // so nothing was dropped for the fall itself.
  for (const Case c : {Case{"three frames waiting", true, false, 150ms}, Case{"all sent before", false, false, 150ms},
                       Case{"three frames waiting, just after a fall", true, true, 35ms}}) {
    SCOPED_TRACE(c.name);
    Link link;
    link.connect();
    if (::testing::Test::HasFatalFailure()) return;
    link.session->set_send_bitrate(c.fall ? 16e6 : 2e6);
    link.run(200ms);
    link.events.clear();
    for (std::uint32_t i = 1; i <= 3; ++i) {
      Bytes frame{0, 0, 0, 1, 0x41};
      frame.resize(c.fall ? 24'000 : 20'000, 0x11);
      ASSERT_TRUE(link.session->write_media("0", 108, link.now, 3000 * i, 90000, frame).ok());
    }
    link.step();  // a turn: part of the first frame leaves
    if (c.fall) link.session->set_send_bitrate(8e6);
    if (!c.waiting) link.run(1s);
    Bytes key{0, 0, 0, 1, 0x65};
    key.resize(8'000, 0x22);
    ASSERT_TRUE(link.session->write_media("0", 108, link.now, 12000, 90000, key).ok());
    link.run(c.within);
    // What arrived, by timestamp from the first frame's (the stream's timestamps start anywhere).
    std::map<std::uint32_t, std::set<std::uint16_t>> frames;
    std::optional<std::uint32_t> first;
    std::optional<std::uint16_t> previous;
    std::size_t gaps = 0;
    bool key_ended = false;
    for (const auto& p : link.peer.rtp)
      if (auto v = parse_rtp(p); v && v->header.payload_type == 108) {
        if (!first) first = v->header.timestamp;
        frames[v->header.timestamp - *first].insert(v->header.sequence);
        if (previous && v->header.sequence != static_cast<std::uint16_t>(*previous + 1)) ++gaps;
        previous = v->header.sequence;
        key_ended = key_ended || (v->header.timestamp - *first == 9000 && v->header.marker);
      }
    EXPECT_TRUE(key_ended) << "the key frame went out whole";
    EXPECT_EQ(frames.count(3000) + frames.count(6000), c.waiting ? 0u : 2u);
    ASSERT_FALSE(frames[0].empty());
    if (c.fall)
      EXPECT_LT(frames[0].size(), 20u) << "the rest of the frame partly sent went";
    else
      EXPECT_GE(frames[0].size(), 17u) << "the frame partly sent went whole";
    // The packets dropped never left: no gap for the receiver to count as lost, and no key frame
    // asked for (one is on its way).
    EXPECT_EQ(gaps, 0u);
    EXPECT_TRUE(link.of<KeyFrameRequested>().empty());
    EXPECT_EQ(link.session->media_stats("0")->sheds, 0u);
  }
}
