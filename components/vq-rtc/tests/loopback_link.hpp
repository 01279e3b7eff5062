// One session of the whole offering stack and an answering peer made of our own parts, wired
// directly on a virtual clock, shared by the loopback tests.
#pragma once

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

// Not in an unnamed namespace: the tests of every file that includes this share its fixture.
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

  // The bytes of every RTP datagram the session sent so far.
  std::size_t rtp_bytes_sent() const {
    std::size_t total = 0;
    for (const auto& d : sent_rtp) total += d.bytes.size();
    return total;
  }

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
