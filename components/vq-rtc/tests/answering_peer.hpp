// An answering peer made of the WebRTC stack's own parts (a controlled ICE agent, a DTLS
// client, an SCTP association, SRTP), for tests that run an offering side on a virtual clock with
// no network: it answers offers, takes datagrams and queues what it sends back.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dtls.hpp"
#include "ice_agent.hpp"
#include "sctp_association.hpp"
#include "srtp_context.hpp"
#include "vq-rtc/sdp.hpp"
#include "vq-rtc/stun.hpp"

namespace vq::rtc::testing {

// A test calls answer_for first, which gives the ICE agent its candidates and the remote
// credentials, then alternates receive and pump and carries outbox to the offering side. Nothing
// runs by itself: timers and handshakes advance only in pump.
struct AnsweringPeer {
  AnsweringPeer(SocketAddr address, SocketAddr offerer) : theirs(address), ours(offerer) {}
  SocketAddr theirs;
  SocketAddr ours;  // the offering side
  // Members are initialized in declaration order, so creds must stay above ice, and cert above
  // dtls.
  IceCredentials creds{"answ", "answer-password-01234567"};
  IceAgent ice{creds, false, 1};
  std::shared_ptr<DtlsCertificate> cert = *DtlsCertificate::generate();
  std::unique_ptr<DtlsTransport> dtls = std::move(DtlsTransport::create(cert, false)).value();
  // Null, like srtp, until pump sees DTLS connected and creates both.
  std::unique_ptr<SctpAssociation> sctp;
  std::unique_ptr<SrtpContext> srtp;
  std::vector<Bytes> rtp;  // unprotected
  // The newest sender report: when it came and the middle 32 bits of its NTP time.
  std::optional<std::pair<Instant, std::uint32_t>> last_sr;
  std::vector<ChannelEvent> channel_events;
  std::deque<Datagram> outbox;  // datagrams for the offering side
  bool started = false;
  bool silent = false;  // drops everything, sends nothing
  bool takes_playout_delay = false;  // the answer keeps the offered playout-delay extension of video

  // The offer must parse, have ICE credentials and contain at least one media section. The
  // fingerprint is a parameter so that a test can announce one that is not cert's.
  std::string answer_for(const std::string& offer_text, const std::string& fingerprint_sdp) {
    auto offer = *parse_sdp(offer_text);
    if (!started) ice.add_local_candidate(*Candidate::host(theirs));
    started = true;
    // An ICE restart offer: the answer comes with fresh credentials, as a browser's would.
    if (ice.remote_credentials() && ice.remote_credentials()->ufrag != *offer.effective_ufrag()) {
      creds = IceCredentials::random();
      ice.restart(creds, false);
    }
    // Stored only after the comparison above, which needs the previous ufrag to notice a restart;
    // on the first offer there is none, so nothing restarts.
    ice.set_remote_credentials({*offer.effective_ufrag(), *offer.effective_pwd()}, Instant{});
    for (const auto& c : offer.media[0].candidates) ice.add_remote_candidate(c, Instant{});
    std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
    // Mids 0 and 1 give "a=group:BUNDLE 0 1".
    for (const auto& m : offer.media) s += " " + m.mid;
    s += "\r\n";
    // An answer must keep the sections in the offer's order.
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
      const auto& m = offer.media[i];
      if (m.kind == "application") s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
      else if (m.kind == "video") s += "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n";
      else s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
      s += "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" + creds.ufrag + "\r\na=ice-pwd:" + creds.pwd +
           "\r\na=fingerprint:" + fingerprint_sdp + "\r\na=setup:active\r\na=mid:" + m.mid + "\r\n";
      // The bundled sections share one transport, so the candidate is given once, in the first.
      if (i == 0) s += "a=" + Candidate::host(theirs)->to_sdp() + "\r\n";
      if (m.kind == "application") {
        s += "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
        continue;
      }
      s += "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
           "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
      // The offered id is repeated, since both sides must use the same number for an extension.
      if (auto it = m.extmap.find(std::string(kExtPlayoutDelay)); takes_playout_delay && it != m.extmap.end())
        s += "a=extmap:" + std::to_string(it->second) + " " + it->first + "\r\n";
      s += "a=recvonly\r\n";
      // These payload types are fixed, not taken from the offer; apt=108 ties the retransmissions
      // in 109 to the H264 stream.
      if (m.kind == "video")
        s += "a=rtpmap:108 H264/90000\r\na=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
             "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
      else
        s += "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
    }
    return s;
  }
  std::string answer_for(const std::string& offer_text) { return answer_for(offer_text, cert->fingerprint().to_sdp()); }

  // Sorts the datagrams of one port by their leading bytes: STUN first, then DTLS records (20 to
  // 63), then RTCP and RTP. Media that comes before the SRTP keys exist is dropped.
  void receive(Instant now, const Datagram& d) {
    if (silent || d.bytes.empty()) return;
    if (stun::looks_like_stun(d.bytes)) {
      auto msg = stun::parse(d.bytes);
      if (msg.ok() && ice.accepts(*msg)) ice.handle_stun(now, d, *msg);
    } else if (d.bytes[0] >= 20 && d.bytes[0] <= 63) {
      dtls->handle_record(d.bytes);
    } else if (srtp && d.bytes.size() > 1 && d.bytes[1] >= 192 && d.bytes[1] <= 223) {
      // RTCP packet types sit in the second byte, where RTP has its marker bit and payload type: a
      // sender report is 200, while payload type 108 gives 108 or, with the marker, 236, both
      // outside 192 to 223.
      Bytes b = d.bytes;
      // The NTP time takes bytes 8 to 15 of a sender report, so its middle 32 bits are bytes 10 to
      // 13.
      if (srtp->unprotect_rtcp(b) && b.size() >= 20 && b[1] == 200)
        last_sr = std::make_pair(now, static_cast<std::uint32_t>((b[10] << 24) | (b[11] << 16) | (b[12] << 8) | b[13]));
    } else if (srtp) {
      Bytes b = d.bytes;
      if (srtp->unprotect_rtp(b)) rtp.push_back(std::move(b));
    }
  }

  // Each layer is advanced before the one that depends on it, and the outgoing queues are drained
  // last, so what a step produces leaves in the same call.
  void pump(Instant now) {
    ice.handle_timeout(now);
    if (ice.state() == IceState::Connected) dtls->start();
    // The keys can be exported only from a finished handshake; the test on srtp makes this happen
    // once.
    if (dtls->connected() && !srtp) {
      srtp = std::move(SrtpContext::create(dtls->srtp_profile(),
                                           *dtls->export_srtp_keying(SrtpContext::keying_length(dtls->srtp_profile())),
                                           false))
                 .value();
      // Port and message size match the sctp-port and max-message-size lines of the answer.
      sctp = std::make_unique<SctpAssociation>(false, 5000, 5000, 262144);
      (void)sctp->connect();
    }
    while (auto p = dtls->poll_plaintext())
      if (sctp) sctp->handle_packet(*p);
    if (sctp) {
      while (auto e = sctp->poll_event()) channel_events.push_back(std::move(*e));
      while (auto p = sctp->poll_packet()) (void)dtls->send(*p);
    }
    while (auto d = ice.poll_transmit()) outbox.push_back(std::move(*d));
    while (auto d = dtls->poll_datagram()) outbox.push_back({theirs, ours, std::move(*d)});
    // The layers still ran, so what they made while silent is discarded, not delivered later.
    if (silent) outbox.clear();
  }


  // Encrypts a copy and queues it directly; without SRTP keys, or if protection fails, the packet
  // is dropped.
  void send_rtcp(const Bytes& plain) {
    Bytes b = plain;
    if (srtp && srtp->protect_rtcp(b).ok()) outbox.push_back({theirs, ours, std::move(b)});
  }

  // The ids of the channels the computer opened, by label.
  std::optional<std::uint16_t> channel(const std::string& label) const {
    // Replays the events in order: "a" opened as 1, closed, then opened as 3 gives 3. Closing any
    // id but the current one changes nothing.
    std::optional<std::uint16_t> id;
    for (const auto& e : channel_events) {
      if (auto* o = std::get_if<ChannelOpened>(&e); o && o->config.label == label) id = o->id;
      if (auto* c = std::get_if<ChannelClosed>(&e); c && id && c->id == *id) id.reset();
    }
    return id;
  }
  // A channel id can only come from an event of sctp, so sctp exists whenever id is set. The data
  // reaches outbox at the next pump.
  bool send(const std::string& label, Bytes bytes, bool binary = true) {
    auto id = channel(label);
    return id && sctp->send(*id, binary, bytes).ok();
  }
};


}  // namespace vq::rtc::testing
