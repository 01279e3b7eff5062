// An answering technician made of the WebRTC stack's own parts (a controlled ICE agent, a DTLS
// client, an SCTP association, SRTP), wired to a driver on a virtual clock with no network.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver.hpp"
#include "sdp_text.hpp"
#include "dtls.hpp"
#include "ice_agent.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"
#include "sctp_association.hpp"
#include "srtp_context.hpp"
#include "vq-rtc/sdp.hpp"
#include "vq-rtc/stun.hpp"
#include "vq-transport/check_code.hpp"

namespace vq::transport::testing {

using namespace vq::rtc;

inline const SocketAddr kOurs = *SocketAddr::parse_ip("10.77.0.1", 4000);

struct Answerer {
  explicit Answerer(SocketAddr address) : theirs(address) {}
  SocketAddr theirs;
  IceCredentials creds{"answ", "answer-password-01234567"};
  IceAgent ice{creds, false, 1};
  std::shared_ptr<DtlsCertificate> cert = *DtlsCertificate::generate();
  std::unique_ptr<DtlsTransport> dtls = std::move(DtlsTransport::create(cert, false)).value();
  std::unique_ptr<SctpAssociation> sctp;
  std::unique_ptr<SrtpContext> srtp;
  std::vector<Bytes> rtp;  // unprotected
  std::vector<ChannelEvent> channel_events;
  std::deque<Datagram> to_driver;
  bool started = false;
  bool silent = false;  // drops everything, sends nothing

  std::string answer_for(const std::string& offer_text, const std::string& fingerprint_sdp) {
    auto offer = *parse_sdp(offer_text);
    if (!started) ice.add_local_candidate(*Candidate::host(theirs));
    started = true;
    // An ICE restart offer: the answer comes with fresh credentials, as a browser's would.
    if (ice.remote_credentials() && ice.remote_credentials()->ufrag != *offer.effective_ufrag()) {
      creds = IceCredentials::random();
      ice.restart(creds, false);
    }
    ice.set_remote_credentials({*offer.effective_ufrag(), *offer.effective_pwd()}, Instant{});
    for (const auto& c : offer.media[0].candidates) ice.add_remote_candidate(c, Instant{});
    std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
    for (const auto& m : offer.media) s += " " + m.mid;
    s += "\r\n";
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
      const auto& m = offer.media[i];
      if (m.kind == "application") s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
      else if (m.kind == "video") s += "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n";
      else s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
      s += "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" + creds.ufrag + "\r\na=ice-pwd:" + creds.pwd +
           "\r\na=fingerprint:" + fingerprint_sdp + "\r\na=setup:active\r\na=mid:" + m.mid + "\r\n";
      if (i == 0) s += "a=" + Candidate::host(theirs)->to_sdp() + "\r\n";
      if (m.kind == "application") {
        s += "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
        continue;
      }
      s += "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
           "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\na=recvonly\r\n";
      if (m.kind == "video")
        s += "a=rtpmap:108 H264/90000\r\na=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
             "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
      else
        s += "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
    }
    return s;
  }
  std::string answer_for(const std::string& offer_text) { return answer_for(offer_text, cert->fingerprint().to_sdp()); }

  void receive(Instant now, const Datagram& d) {
    if (silent || d.bytes.empty()) return;
    if (stun::looks_like_stun(d.bytes)) {
      auto msg = stun::parse(d.bytes);
      if (msg.ok() && ice.accepts(*msg)) ice.handle_stun(now, d, *msg);
    } else if (d.bytes[0] >= 20 && d.bytes[0] <= 63) {
      dtls->handle_record(d.bytes);
    } else if (srtp && d.bytes.size() > 1 && d.bytes[1] >= 192 && d.bytes[1] <= 223) {
    } else if (srtp) {
      Bytes b = d.bytes;
      if (srtp->unprotect_rtp(b)) rtp.push_back(std::move(b));
    }
  }

  void pump(Instant now) {
    ice.handle_timeout(now);
    if (ice.state() == IceState::Connected) dtls->start();
    if (dtls->connected() && !srtp) {
      srtp = std::move(SrtpContext::create(dtls->srtp_profile(),
                                           *dtls->export_srtp_keying(SrtpContext::keying_length(dtls->srtp_profile())),
                                           false))
                 .value();
      sctp = std::make_unique<SctpAssociation>(false, 5000, 5000, 262144);
      (void)sctp->connect();
    }
    while (auto p = dtls->poll_plaintext())
      if (sctp) sctp->handle_packet(*p);
    if (sctp) {
      while (auto e = sctp->poll_event()) channel_events.push_back(std::move(*e));
      while (auto p = sctp->poll_packet()) (void)dtls->send(*p);
    }
    while (auto d = ice.poll_transmit()) to_driver.push_back(std::move(*d));
    while (auto d = dtls->poll_datagram()) to_driver.push_back({theirs, kOurs, std::move(*d)});
    if (silent) to_driver.clear();
  }

  // A LocalCandidate text of the computer.
  void add_candidate_json(const std::string& json, Instant now) {
    if (auto c = parse_candidate_json(json)) ice.add_remote_candidate(*c, now);
  }

  void send_rtcp(const Bytes& plain) {
    Bytes b = plain;
    if (srtp && srtp->protect_rtcp(b).ok()) to_driver.push_back({theirs, kOurs, std::move(b)});
  }

  // The ids of the channels the computer opened, by label.
  std::optional<std::uint16_t> channel(const std::string& label) const {
    std::optional<std::uint16_t> id;
    for (const auto& e : channel_events) {
      if (auto* o = std::get_if<ChannelOpened>(&e); o && o->config.label == label) id = o->id;
      if (auto* c = std::get_if<ChannelClosed>(&e); c && id && c->id == *id) id.reset();
    }
    return id;
  }
  bool send(const std::string& label, Bytes bytes, bool binary = true) {
    auto id = channel(label);
    return id && sctp->send(*id, binary, bytes).ok();
  }
};

// Records what the driver sends on its socket.
struct FakeSocket final : DatagramSink {
  std::vector<std::pair<SocketAddr, Bytes>> sent;
  bool send_to(ByteView bytes, const SocketAddr& destination) override {
    sent.emplace_back(destination, Bytes(bytes.begin(), bytes.end()));
    return true;
  }
};

// A driver with its channels, a virtual clock and any number of answering technicians.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Instant{} + std::chrono::hours(2000));
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::shared_ptr<TransportStats> stats = std::make_shared<TransportStats>();
  Receiver<TransportEvent> events;
  Receiver<InputInbox> input;
  Receiver<ClipboardInbox> clipboard;
  Receiver<FileInbox> files;
  Receiver<DriverInput> spare_rx;
  std::unique_ptr<Driver> driver;
  std::map<std::string, std::unique_ptr<Answerer>> peers;
  std::map<SocketAddr, std::string, SocketAddrLess> by_address;
  std::vector<TransportEvent> seen;
  std::vector<InputInbox> input_items;
  std::vector<ClipboardInbox> clipboard_items;
  std::vector<FileInbox> file_items;
  std::vector<std::pair<SocketAddr, Bytes>> unrouted;  // sent to no known technician
  std::vector<IpAddress> probed;  // what the address probe finds

  explicit Rig(bool discovered = false, bool relay_only = false) {
    auto [etx, erx] = unbounded_channel<TransportEvent>();
    auto [itx, irx] = unbounded_channel<InputInbox>();
    auto [ctx, crx] = unbounded_channel<ClipboardInbox>();
    auto [ftx, frx] = unbounded_channel<FileInbox>();
    auto [stx, srx] = unbounded_channel<DriverInput>();
    events = std::move(erx);
    input = std::move(irx);
    clipboard = std::move(crx);
    files = std::move(frx);
    spare_rx = std::move(srx);
    DriverSetup s;
    s.clock = clock;
    s.socket = socket;
    s.local_port = 4000;
    s.events = etx;
    s.input_inbox = itx;
    s.clipboard_inbox = ctx;
    s.file_inbox = ftx;
    s.spare = stx;
    s.stats = stats;
    s.local_addresses = {*IpAddress::parse("10.77.0.1")};
    s.discovered = discovered;
    s.probe = [this] { return probed; };
    s.relay_only = relay_only;
    driver = std::make_unique<Driver>(std::move(s));
  }

  Answerer& technician(const std::string& id, const std::string& ip) {
    auto addr = *SocketAddr::parse_ip(ip, 5000);
    by_address[addr] = id;
    return *(peers[id] = std::make_unique<Answerer>(addr));
  }

  void command(TransportCommand c) { driver->handle_input(DriverInput{std::move(c)}); drain(); }

  void drain() {
    while (auto e = events.try_recv()) seen.push_back(std::move(*e));
    while (auto e = input.try_recv()) input_items.push_back(std::move(*e));
    while (auto e = clipboard.try_recv()) clipboard_items.push_back(std::move(*e));
    while (auto e = files.try_recv()) file_items.push_back(std::move(*e));
  }

  // One driver turn plus one round trip to every technician.
  void step(Duration advance = std::chrono::milliseconds(5)) {
    (void)driver->timed_work();
    Instant now = clock->now();
    for (auto& [dest, bytes] : socket->sent) {
      auto it = by_address.find(dest);
      if (it == by_address.end()) {
        unrouted.emplace_back(dest, std::move(bytes));
        continue;
      }
      peers[it->second]->receive(now, Datagram{kOurs, dest, std::move(bytes)});
    }
    socket->sent.clear();
    for (auto& [id, p] : peers) {
      p->pump(now);
      while (!p->to_driver.empty()) {
        auto d = std::move(p->to_driver.front());
        p->to_driver.pop_front();
        driver->handle_input(DriverInput{driver_input::Datagram{std::move(d.bytes), d.source, now}});
      }
    }
    clock->advance(advance);
    driver->advance_sessions();
    drain();
  }
  void run(Duration total) {
    Instant end = clock->now() + total;
    while (clock->now() < end) step();
  }

  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : seen)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  template <class T>
  std::vector<T> inputs() const {
    std::vector<T> out;
    for (const auto& e : input_items)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  template <class T>
  std::vector<T> file_inputs() const {
    std::vector<T> out;
    for (const auto& e : file_items)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  std::string last_offer(const std::string& id) const {
    std::string sdp;
    for (const auto& o : of<event::LocalOffer>())
      if (o.peer == id) sdp = o.sdp;
    return sdp;
  }

  // AddPeer, answer, and run until the peer connects.
  void connect(const std::string& id, std::optional<Commitment> commitment = std::nullopt) {
    command(command::AddPeer{id, commitment});
    command(command::ApplyAnswer{id, peers[id]->answer_for(last_offer(id))});
    run(std::chrono::milliseconds(600));
  }
};

inline Commitment commitment_of(const Answerer& a) {
  return check_commitment(a.cert->fingerprint().bytes);
}

}  // namespace vq::transport::testing
