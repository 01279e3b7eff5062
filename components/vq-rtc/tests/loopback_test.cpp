// The whole offering stack against an answering peer made of our own parts (a controlled ICE
// agent, a DTLS client, an SCTP association and SRTP), on a virtual clock with no network.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "answering_peer.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"
#include "vq-rtc/session.hpp"

using namespace vq::rtc;
using namespace std::chrono_literals;

namespace {

const SocketAddr kOurs = *SocketAddr::parse_ip("10.77.0.1", 4000);
const SocketAddr kTheirs = *SocketAddr::parse_ip("10.77.0.2", 5000);

struct Answerer : vq::rtc::testing::AnsweringPeer {
  Answerer() : AnsweringPeer(kTheirs, kOurs) {}
  using AnsweringPeer::answer_for;
  std::string answer_for(const std::string& offer_text, const Fingerprint& fingerprint) {
    return answer_for(offer_text, fingerprint.to_sdp());
  }
  void send_rtcp(const Bytes& plain) {
    Bytes b = plain;
    ASSERT_TRUE(srtp->protect_rtcp(b).ok());
    outbox.push_back({kTheirs, kOurs, std::move(b)});
  }
};

// One session and its answering peer, wired directly.
struct Link {
  Instant now = Instant{} + 2000h;
  std::unique_ptr<Session> session = std::move(Session::create({}, now)).value();
  Answerer peer;
  std::vector<Event> events;
  std::vector<Error> errors;
  std::vector<Datagram> sent_rtp;  // what the session sent that is RTP
  std::size_t largest_sent = 0;    // the largest datagram the session sent
  std::optional<Offer> offer;
  std::optional<Instant> asked;  // the session's latest timeout
  // When set, every RTP packet for the peer is shown to it unprotected; true loses it.
  std::function<bool(const Bytes&)> lose;

  void offer_and_answer(std::optional<Fingerprint> fingerprint = std::nullopt, bool channels = true) {
    session->add_local_candidate(*Candidate::host(kOurs));
    session->add_media(MediaKind::Video, "screen", "screen");
    session->add_media(MediaKind::Audio, "sound", "sound");
    ChannelConfig control;
    control.label = "control";
    if (channels) {
      ASSERT_TRUE(session->add_channel(control).ok());
    }
    offer = session->create_offer();
    ASSERT_TRUE(offer);
    auto answer = parse_sdp(peer.answer_for(offer->sdp, fingerprint.value_or(peer.cert->fingerprint())));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    ASSERT_TRUE(session->accept_answer(*offer, *answer).ok());
  }

  // One round: drain the session, deliver, let the peer answer, deliver back.
  void step(Duration advance = 5ms) {
    for (int guard = 0; guard < 10000; ++guard) {
      auto out = session->poll_output();
      if (auto* d = std::get_if<Datagram>(&out)) {
        EXPECT_EQ(d->source, kOurs);
        largest_sent = std::max(largest_sent, d->bytes.size());
        if (d->bytes[0] >= 128 && d->bytes[0] <= 191 && !(d->bytes[1] >= 192 && d->bytes[1] <= 223))
          sent_rtp.push_back(*d);
        const bool rtp = d->bytes[0] >= 128 && d->bytes[0] <= 191 && !(d->bytes[1] >= 192 && d->bytes[1] <= 223);
        if (d->destination != kTheirs) continue;
        if (lose && rtp && peer.srtp) {
          Bytes plain = d->bytes;
          if (peer.srtp->unprotect_rtp(plain) && !lose(plain)) peer.rtp.push_back(std::move(plain));
        } else {
          peer.receive(now, *d);
        }
      } else if (auto* e = std::get_if<Event>(&out)) {
        events.push_back(std::move(*e));
      } else if (auto* err = std::get_if<Error>(&out)) {
        errors.push_back(*err);
      } else {
        if (auto* t = std::get_if<Timeout>(&out)) asked = t->at;
        break;
      }
    }
    peer.pump(now);
    while (!peer.outbox.empty()) {
      auto d = std::move(peer.outbox.front());
      peer.outbox.pop_front();
      if (session->accepts(d)) session->handle_receive(now, d);
    }
    now += advance;
    session->handle_timeout(now);
  }
  void run(Duration total) {
    const Instant end = now + total;
    while (now < end) step();
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  void connect() {
    offer_and_answer();
    run(500ms);
    ASSERT_TRUE(errors.empty()) << errors[0].text;

    ASSERT_EQ(of<Connected>().size(), 1u);
  }
};

struct Loopback : ::testing::Test, Link {
  // The sequence numbers of the media packets (payload type 108) the peer got, from the `from`th on.
  std::vector<std::uint16_t> media_sequences(std::size_t from = 0) const {
    std::vector<std::uint16_t> out;
    for (std::size_t i = from; i < peer.rtp.size(); ++i)
      if (auto v = parse_rtp(peer.rtp[i]); v && v->header.payload_type == 108) out.push_back(v->header.sequence);
    return out;
  }
  // The sequence numbers carried by the retransmissions (payload type 109) the peer got, as they came.
  std::vector<std::uint16_t> retransmitted() const {
    std::vector<std::uint16_t> out;
    for (const auto& p : peer.rtp)
      if (auto v = parse_rtp(p); v && v->header.payload_type == 109)
        out.push_back(static_cast<std::uint16_t>((p[v->payload_offset] << 8) | p[v->payload_offset + 1]));
    return out;
  }
  std::vector<std::uint16_t> take_retransmitted() {
    auto out = retransmitted();
    peer.rtp.clear();
    return out;
  }
  // A frame of `packets` packets of 1,100 bytes behind the NAL header `nal`, sent whole at
  // 300 kbit/s (the answers to NACKs: at most 100 kbit in a second, about 10 packets); the media
  // packets' sequence numbers.
  std::vector<std::uint16_t> send_at_300k(std::uint8_t nal, std::size_t packets) {
    session->set_send_bitrate(300'000);
    Bytes frame{0, 0, 0, 1, nal};
    frame.resize(frame.size() + packets * 1100, 0x11);
    EXPECT_TRUE(session->write_media("0", 108, now, 3000, 90000, frame).ok());
    run(1500ms);
    return media_sequences();
  }
};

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

TEST_F(Loopback, ConnectsOpensChannelsAndCarriesMessages) {
  connect();
  EXPECT_EQ(session->ice_state(), IceConnectionState::Connected);
  ASSERT_TRUE(session->remote_fingerprint());
  EXPECT_EQ(session->remote_fingerprint()->bytes, peer.cert->fingerprint().bytes);
  EXPECT_EQ(peer.dtls->peer_fingerprint("sha-256")->bytes, session->local_fingerprint().bytes);
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].config.label, "control");
  ASSERT_TRUE(session->channel_is_open(opened[0].id));
  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes(70000, 3)).ok());
  ASSERT_TRUE(peer.sctp->send(opened[0].id, true, Bytes{9, 8, 7}).ok());
  run(300ms);
  const auto received = of<ChannelMessage>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, (Bytes{9, 8, 7}));
  bool peer_got = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) peer_got = m->bytes == Bytes(70000, 3);
  EXPECT_TRUE(peer_got);
}

// Data-channel packets in their DTLS records fill datagrams up to the 1,200 bytes RTP keeps to,
// and no further.
TEST_F(Loopback, ChannelDataFillsDatagramsUpTo1200Bytes) {
  connect();
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  largest_sent = 0;
  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes(200000, 5)).ok());
  run(1s);
  bool peer_got = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) peer_got = m->bytes == Bytes(200000, 5);
  EXPECT_TRUE(peer_got);
  EXPECT_LE(largest_sent, 1200u);
  EXPECT_GT(largest_sent, 1150u);
}

TEST_F(Loopback, ChannelsAddedAfterConnectingNegotiateTheApplicationMedia) {
  offer_and_answer(std::nullopt, false);
  run(500ms);
  ASSERT_EQ(of<Connected>().size(), 1u);
  ChannelConfig later;
  later.label = "files";
  ASSERT_TRUE(session->add_channel(later).ok());
  auto second = session->create_offer();
  ASSERT_TRUE(second);
  auto answer = parse_sdp(peer.answer_for(second->sdp, peer.cert->fingerprint()));
  ASSERT_EQ(answer->media.size(), 3u);
  ASSERT_TRUE(session->accept_answer(*second, *answer).ok());
  run(500ms);
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].config.label, "files");
}

TEST_F(Loopback, FingerprintMismatchIsAnError) {
  auto other = DtlsCertificate::generate();
  offer_and_answer((*other)->fingerprint());
  run(500ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "DTLS fingerprint mismatch");
  EXPECT_TRUE(of<Connected>().empty());
  EXPECT_FALSE(session->alive());
}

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
  frame.resize(100'000, 0x33);  // 88 packets: 0.4 s at 2 Mbit/s, so the 250 ms bound rules
  ASSERT_TRUE(session->write_media("0", 108, now, 0, 90000, frame).ok());
  step();
  const auto first = sent_rtp.size();
  EXPECT_LT(first, 20u) << "not all at once";
  run(150ms);
  const auto middle = sent_rtp.size();
  EXPECT_GT(middle, first);
  EXPECT_LT(middle, 88u);
  run(300ms);
  EXPECT_EQ(sent_rtp.size(), 89u) << "queue drained within a quarter second or so (and the last packet probed)";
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
// pacer then asks for its next turns sooner and makes up the time it slept, at 1.5 times the rate
// at most, so that it keeps its rate; without the catch-up that time is lost.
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
    auto bytes_sent = [&] {
      std::size_t total = 0;
      for (const auto& d : link.sent_rtp) total += d.bytes.size();
      return total;
    };
    const std::size_t before = bytes_sent();
    Bytes frame{0, 0, 0, 1, 0x65};
    frame.resize(200'000, 0x33);  // 200 ms of the rate: under the pacer's quarter-second bound
    ASSERT_TRUE(link.session->write_media("0", 108, link.now, 0, 90000, frame).ok());
    std::size_t most = 0;  // the most one turn sent
    std::size_t last = before;
    // A turn `advance` after the last; what it sent, and the next turn the session asks for.
    auto turn = [&](Duration advance) {
      link.step(advance);
      link.step(0ms);
      most = std::max(most, bytes_sent() - last);
      last = bytes_sent();
    };
    turn(0ms);
    // Turns when asked for 30 ms, then one 40 ms late, then turns when asked for another 100 ms.
    const Instant start = link.now;
    while (link.now < start + 30ms) turn(*link.asked - link.now);
    turn(40ms);
    const std::size_t at_the_late_turn = bytes_sent() - before;
    const Instant late = link.now;
    while (link.now < late + 100ms) turn(*link.asked - link.now);
    EXPECT_LE(most, 5'000u + 2 * 1300u) << "one burst a turn, the late one too";
    const double elapsed_ms = std::chrono::duration<double, std::milli>(link.now - start).count();
    // The pacer counts the packets before SRTP adds its tag (16 bytes of about 1,200).
    const double sent = static_cast<double>(bytes_sent() - before) * 1184 / 1200;
    EXPECT_LE(sent, 1'000.0 * elapsed_ms + 5'000 + 1300);
    if (catch_up) {
      EXPECT_GE(sent, 1'000.0 * elapsed_ms - 1300) << "the 40 ms slept are made up";
      EXPECT_LE(static_cast<double>(bytes_sent() - before - at_the_late_turn), 1.5 * 1'000 * 100 + 5'000 + 1300)
          << "at 1.5 times the rate at most";
    } else {
      EXPECT_LE(sent, 1'000.0 * (elapsed_ms - 30) + 5'000 + 1300) << "the time slept is lost";
    }
  }
}

// After a fall of the link the frames made for the old rate are not pushed into its full queue. A
// fall of the send rate to 60 % or less, while the pacer holds more than a quarter of a second of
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
  };
  for (const Case c : {Case{"16 to 2 Mbit/s", 2e6, true}, Case{"16 to 12 Mbit/s", 12e6, false},
                       Case{"16 to 8 Mbit/s, 150 ms of it waiting", 8e6, false},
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
    for (std::uint32_t i = 1; i <= 4; ++i) {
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
    EXPECT_EQ(frames.size(), c.drops ? 1u : 4u);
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

// The session wakes when its next timer is due. While data-channel packets flow, usrsctp's
// timers tick every 10 ms; an association that carried nothing (heartbeats aside) for a second
// ticks coarsely, and a message sent then still goes out at once and arrives. (usrsctp times its
// heartbeats by the wall clock, so they do not come up in this test; which packets count is
// tested in SctpTraffic.)
TEST_F(Loopback, AQuietAssociationLetsTheSessionSleep) {
  connect();
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  // Runs the session as a program would, waking only when it asks to; the wake-ups it took.
  auto run_by_timeouts = [&](Duration total) {
    int wakeups = 0;
    const Instant end = now + total;
    while (now < end) {
      Instant next = end;
      for (int guard = 0; guard < 10000; ++guard) {
        auto out = session->poll_output();
        if (auto* t = std::get_if<Timeout>(&out)) {
          next = std::min(next, t->at);
          break;
        }
        if (auto* d = std::get_if<Datagram>(&out); d && d->destination == kTheirs) peer.receive(now, *d);
        if (auto* e = std::get_if<Event>(&out)) events.push_back(std::move(*e));
      }
      peer.pump(now);
      while (!peer.outbox.empty()) {
        auto d = std::move(peer.outbox.front());
        peer.outbox.pop_front();
        if (session->accepts(d)) session->handle_receive(now, d);
      }
      now = std::max(next, now + 1ms);
      session->handle_timeout(now);
      ++wakeups;
    }
    return wakeups;
  };
  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes(3000, 1)).ok());
  const int busy = run_by_timeouts(500ms);
  run_by_timeouts(2s);
  const int quiet = run_by_timeouts(2s);
  EXPECT_GE(busy, 30) << "packets flowed in the first half second";
  EXPECT_LE(quiet, 2 * 2000 / 250 + 4) << "two quiet seconds";

  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes{4, 5, 6}).ok());
  run_by_timeouts(50ms);
  bool arrived = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) arrived = arrived || m->bytes == Bytes{4, 5, 6};
  EXPECT_TRUE(arrived);
}

TEST_F(Loopback, DisconnectSendsCloseNotifyAndStops) {
  connect();
  session->disconnect();
  int datagrams = 0;
  for (auto out = session->poll_output(); std::holds_alternative<Datagram>(out); out = session->poll_output()) {
    peer.receive(now, std::get<Datagram>(out));
    ++datagrams;
  }
  EXPECT_GE(datagrams, 1);
  EXPECT_TRUE(peer.dtls->closed_by_peer());
  EXPECT_TRUE(std::holds_alternative<Timeout>(session->poll_output()));
  EXPECT_FALSE(session->alive());
  EXPECT_FALSE(session->accepts({kTheirs, kOurs, Bytes(30, 22)}));
}

// A peer that ends the association in order (SCTP SHUTDOWN) closes the session; nothing was lost.
TEST_F(Loopback, AnOrderlySctpShutdownFromThePeerIsAClose) {
  connect();
  peer.sctp->shutdown();
  run(300ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "closed by peer");
  EXPECT_TRUE(peer.sctp->shut_down());
  EXPECT_FALSE(session->alive());
}

// Datagrams from the peer's address holding DTLS records anyone can forge, no key needed: the
// session drops them and goes on; an authenticated close from the peer still ends it.
TEST_F(Loopback, ForgedDtlsRecordsFromThePeersAddressLeaveTheSessionUp) {
  connect();
  const auto id = of<ChannelOpened>().at(0).id;
  // Seen in the field: an alert of epoch 1 two bytes long, shorter than the AEAD overhead.
  std::vector<Bytes> forged{{0x15, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x02, 0x28}};
  std::uint16_t sequence = 0x1000;
  for (std::uint8_t type : {20, 21, 22, 23, 40})
    for (std::uint16_t epoch : {0, 1, 2})
      for (std::size_t length = 0; length <= 64; ++length) {
        Bytes b{type, 0xfe, 0xfd, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0,
                static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0,
                static_cast<std::uint8_t>(length)};
        ++sequence;
        b.resize(b.size() + length, 0x5a);
        forged.push_back(std::move(b));
      }
  for (const auto& bytes : forged) {
    const Datagram d{kTheirs, kOurs, bytes};
    ASSERT_TRUE(session->accepts(d));
    session->handle_receive(now, d);
    step();
    ASSERT_TRUE(errors.empty()) << errors[0].text << " after " << bytes.size() << " bytes of type " << int{bytes[0]}
                                << ", epoch " << int{bytes[4]};
  }
  EXPECT_TRUE(session->alive());
  EXPECT_EQ(session->ice_state(), IceConnectionState::Connected);

  ASSERT_TRUE(session->channel_send(id, true, Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(peer.sctp->send(id, true, Bytes{4, 5}).ok());
  run(300ms);
  const auto received = of<ChannelMessage>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, (Bytes{4, 5}));
  bool peer_got = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) peer_got = m->bytes == Bytes{1, 2, 3};
  EXPECT_TRUE(peer_got);
  EXPECT_EQ(of<Connected>().size(), 1u);

  peer.dtls->close();
  run(50ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "closed by peer");
  EXPECT_FALSE(session->alive());
}

TEST(LoopbackPeers, TwoSessionsRunSideBySide) {
  // Several technicians: one session each, their associations in the one usrsctp stack.
  Link a, b;
  a.offer_and_answer();
  b.offer_and_answer();
  for (int i = 0; i < 100; ++i) {
    a.step();
    b.step();
  }
  ASSERT_EQ(a.of<Connected>().size(), 1u);
  ASSERT_EQ(b.of<Connected>().size(), 1u);
  const auto ida = a.of<ChannelOpened>().at(0).id;
  const auto idb = b.of<ChannelOpened>().at(0).id;
  ASSERT_TRUE(a.session->channel_send(ida, true, Bytes(1000, 'a')).ok());
  ASSERT_TRUE(b.session->channel_send(idb, true, Bytes(2000, 'b')).ok());
  a.peer.sctp->close_channel(ida);
  for (int i = 0; i < 60; ++i) {
    a.step();
    b.step();
  }
  auto got = [](const Link& l) {
    std::vector<std::size_t> sizes;
    for (const auto& e : l.peer.channel_events)
      if (auto* m = std::get_if<ChannelMessage>(&e)) sizes.push_back(m->bytes.size());
    return sizes;
  };
  EXPECT_EQ(got(a), std::vector<std::size_t>{1000});
  EXPECT_EQ(got(b), std::vector<std::size_t>{2000});
  EXPECT_EQ(a.of<ChannelClosed>().size(), 1u) << "a close on one peer";
  EXPECT_TRUE(b.of<ChannelClosed>().empty()) << "leaves the other alone";
  EXPECT_TRUE(b.session->channel_is_open(idb));
}
