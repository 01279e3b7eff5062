/*
 * Drives one peer connection without doing any I/O itself: the owner feeds in datagrams and the
 * time, then calls poll_output() until it returns a Timeout. Offers and answers settle
 * credentials, fingerprint and DTLS role; ICE then finds a path, DTLS runs over it, and SRTP keys
 * and the SCTP association follow from the finished handshake. pump() moves data between these
 * layers and ends up filling two queues, datagrams and events, which poll_output() empties. Once
 * the session is dead, by error, disconnect or orderly close, input is ignored.
 */
#include "vq-rtc/session.hpp"

#include <algorithm>

#include "session_impl.hpp"
#include "vq-rtc/stun.hpp"

namespace vq::rtc {
namespace {

// There is no default case, so the compiler can warn when a new IceState is not mapped. The return
// after the switch only serves values outside the enum.
IceConnectionState public_state(IceState s) {
  switch (s) {
    case IceState::New: return IceConnectionState::New;
    case IceState::Checking: return IceConnectionState::Checking;
    case IceState::Connected: return IceConnectionState::Connected;
    case IceState::Disconnected: return IceConnectionState::Disconnected;
    case IceState::Failed: return IceConnectionState::Failed;
    case IceState::Closed: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

// "sha-256 AB:CD:..." -> fingerprint
std::optional<DtlsFingerprint> parse_fingerprint(std::string_view text) {
  // The algorithm is lower-cased so that "SHA-256" and "sha-256" compare equal. Hex digits may be
  // in either case for the same reason.
  const auto sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  DtlsFingerprint fp;
  for (char c : text.substr(0, sp)) fp.algorithm.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::string_view hex = text.substr(sp + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each step takes two digits and the colon behind them. For "AB:CD" the steps start at 0 and 3
  // and give 0xAB and 0xCD; the last pair needs no colon. A lone digit at the end, as in "AB:C",
  // makes i + 2 pass the size and the text is refused.
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size()) return std::nullopt;
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) return std::nullopt;
    fp.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (fp.bytes.empty()) return std::nullopt;
  return fp;
}

enum class PacketClass { Stun, Dtls, Rtp, Other };

// RFC 7983 demultiplexing by the first byte.
PacketClass classify(ByteView b) {
  if (b.empty()) return PacketClass::Other;
  if (b[0] <= 3) return PacketClass::Stun;
  if (b[0] >= 20 && b[0] <= 63) return PacketClass::Dtls;
  if (b[0] >= 128 && b[0] <= 191) return PacketClass::Rtp;
  return PacketClass::Other;
}

}  // namespace

// Runs after every input and at each poll. The order follows the data: ICE state may start DTLS,
// DTLS plaintext feeds SCTP, SCTP output goes back into DTLS, and only then are the DTLS datagrams
// collected. Draining DTLS earlier would leave fresh SCTP packets waiting for the next call.
void Session::Impl::pump() {
  while (auto d = ice.poll_transmit()) out.push_back(std::move(*d));
  while (auto s = ice.poll_state_change()) {
    events.push_back(IceStateChanged{public_state(*s)});
    // Only the client side starts the handshake; a server waits for the peer's first record. If
    // ICE connects before the answer has created dtls, accept_answer() makes this start instead.
    if (*s == IceState::Connected && dtls && !dtls->server()) dtls->start();
  }
  if (dtls) {
    // Comes before the plaintext loop because on_dtls_connected() creates the association.
    // Application data read while sctp is still null would be taken from DTLS and dropped.
    if (dtls->connected() && !connected_reported) on_dtls_connected();
    if (dtls->failed() && !disconnecting && !dead) fail(dtls->failure()->text);
    while (auto p = dtls->poll_plaintext()) {
      if (sctp) {
        // Real traffic in either direction keeps the fine SCTP timer tick for another second;
        // heartbeats alone do not extend it.
        if (SctpAssociation::counts_as_traffic(*p)) sctp_active_until = now + SctpAssociation::kQuietAfter;
        sctp->handle_packet(*p);
      }
    }
  }
  // The peer closing in order (its SCTP SHUTDOWN, its DTLS close_notify, or both) ends the session
  // without an error: what it sent before still comes out, then each channel is reported closed.
  if (!dead && !disconnecting && ((dtls && dtls->closed_by_peer()) || (sctp && sctp->shut_down()))) close_in_order();
  if (sctp && sctp->failed() && !disconnecting) fail("data channel association lost");
  if (sctp) {
    while (auto p = sctp->poll_packet()) {
      if (SctpAssociation::counts_as_traffic(*p)) sctp_active_until = now + SctpAssociation::kQuietAfter;
      if (dtls && dtls->connected()) (void)dtls->send(*p);
    }
    // Channel events are one variant and session events another, so each is unpacked and stored
    // again as its own type.
    while (auto e = sctp->poll_event()) {
      std::visit([&](auto&& ev) { events.push_back(std::move(ev)); }, std::move(*e));
    }
    // Drained again so that packets queued while the events were being taken also leave in this
    // round.
    while (auto p = sctp->poll_packet()) {
      if (SctpAssociation::counts_as_traffic(*p)) sctp_active_until = now + SctpAssociation::kQuietAfter;
      if (dtls && dtls->connected()) (void)dtls->send(*p);
    }
  }
  if (dtls) {
    // One path serves the whole batch. Without a path the datagrams are still drained, but
    // discarded.
    const auto p = path();
    while (auto d = dtls->poll_datagram()) {
      if (p) out.push_back({p->local, p->remote, std::move(*d)});
    }
  }
  send_media();
}

// Both flags are set first: disconnecting stops pump() from reporting errors for layers that are
// now ending, and closed_in_order tells poll_output() to mark the session dead once its queues are
// empty. The session is not dead here, because the owner still has to receive the remaining
// datagrams and events.
void Session::Impl::close_in_order() {
  disconnecting = closed_in_order = true;
  if (sctp) {
    // What usrsctp still sends (the SHUTDOWN ACK or COMPLETE) goes out before our own close.
    while (auto p = sctp->poll_packet())
      if (dtls && dtls->connected() && !dtls->closed_by_peer()) (void)dtls->send(*p);
    // The closing events must be collected before the association is destroyed, since its queue
    // goes with it.
    sctp->end_channels();
    while (auto e = sctp->poll_event()) std::visit([&](auto&& ev) { events.push_back(std::move(ev)); }, std::move(*e));
    sctp.reset();
  }
  if (dtls) {
    // A peer that has already closed DTLS gets no close from us. Otherwise the close is queued
    // behind the SCTP packets sent above.
    if (!dtls->closed_by_peer()) dtls->close();
    const auto p = path();
    while (auto d = dtls->poll_datagram())
      if (p) out.push_back({p->local, p->remote, std::move(*d)});
  }
  pacer.clear();
  pacer_bytes = 0;
}

// Compares the peer's certificate with the fingerprint from the answer before SRTP keys are
// derived, Connected is reported or SCTP starts. Each failure returns early, so none of those
// steps happens.
void Session::Impl::on_dtls_connected() {
  // Set before the checks, so that pump() does not run them again after a failure.
  connected_reported = true;
  if (!expected_fingerprint) {
    fail("no fingerprint to check the peer's certificate against");
    return;
  }
  // The hash is computed with the algorithm the answer named, because only equal algorithms give
  // comparable bytes.
  auto fp = dtls->peer_fingerprint(expected_fingerprint->algorithm);
  if (!fp) {
    fail("unsupported fingerprint algorithm " + expected_fingerprint->algorithm);
    return;
  }
  seen_fingerprint = DtlsFingerprint{fp->algorithm, fp->bytes};
  if (*seen_fingerprint != *expected_fingerprint) {
    fail("DTLS fingerprint mismatch");
    return;
  }
  // A handshake without an SRTP profile is valid, for instance with data channels alone; srtp then
  // stays empty. Otherwise the profile sets how much keying material is exported, and our DTLS
  // role tells the context which part is for sending.
  if (dtls->srtp_profile() != SrtpProfile::None) {
    const auto keying = dtls->export_srtp_keying(SrtpContext::keying_length(dtls->srtp_profile()));
    if (!keying) {
      fail("SRTP keys could not be exported");
      return;
    }
    auto ctx = SrtpContext::create(dtls->srtp_profile(), *keying, *dtls_server);
    if (!ctx) {
      fail(ctx.error().text);
      return;
    }
    srtp = std::move(ctx).value();
  }
  events.push_back(Connected{});
  start_sctp();
}

// Can be called at any time and does nothing until every condition holds. It is called when DTLS
// connects and after each answer, so a channel section negotiated later on a running connection
// also gets its association.
void Session::Impl::start_sctp() {
  if (sctp || !dtls || !dtls->connected() || !seen_fingerprint) return;
  bool has_application = false;
  // Only sections covered by an answer count; one added since the last offer is not known to the
  // peer yet.
  for (std::size_t i = 0; i < negotiated_sections; ++i)
    if (sections[i].application && sections[i].answer && !sections[i].answer->rejected()) has_application = true;
  if (!has_application) return;
  sctp = std::make_unique<SctpAssociation>(*dtls_server, kSctpPort, remote_sctp_port, kMaxMessageSize);
  sctp->set_remote_max_message_size(remote_max_message);
  if (auto r = sctp->connect(); !r) {
    fail(r.error().text);
    return;
  }
  // Channels asked for earlier are opened in the order they were added. The association holds
  // their OPEN messages until it is up.
  for (const auto& c : pending_channels) (void)sctp->open_channel(c);
  pending_channels.clear();
}

// Sections are written in the order of the sections list, and accept_answer() matches the answer
// by that position, so the list may only grow at its end. With one video and one channel section
// the group line reads "a=group:BUNDLE 0 1". ICE and DTLS attributes are repeated in each section,
// with the same values.
std::string Session::Impl::render_offer() {
  std::string s;
  auto line = [&](const std::string& l) { s += l + "\r\n"; };
  const auto& creds = ice.offered_credentials();
  line("v=0");
  line("o=- " + std::to_string(session_id) + " " + std::to_string(sdp_version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  std::string bundle = "a=group:BUNDLE";
  for (const auto& sec : sections) bundle += " " + sec.mid;
  line(bundle);
  line("a=extmap-allow-mixed");
  std::string wms = "a=msid-semantic: WMS";
  for (const auto& sec : sections)
    if (!sec.application) wms += " " + sec.stream_id;
  line(wms);
  bool first = true;
  for (const auto& sec : sections) {
    if (sec.application) {
      // Port 9 is the usual placeholder: the real addresses come from the candidates.
      line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    } else {
      const auto& codecs = sec.kind == MediaKind::Video ? video_codecs() : audio_codecs();
      std::string m = sec.kind == MediaKind::Video ? "m=video 9 UDP/TLS/RTP/SAVPF" : "m=audio 9 UDP/TLS/RTP/SAVPF";
      for (const auto& c : codecs) {
        m += " " + std::to_string(c.payload_type);
        if (c.rtx_payload_type) m += " " + std::to_string(*c.rtx_payload_type);
      }
      line(m);
    }
    line("c=IN IP4 0.0.0.0");
    if (first) {
      // Bundled sections share one transport, so the candidates appear in the first section only.
      // They are left out when a restart discards them.
      if (!ice.restart_discards_candidates())
        for (const auto& c : ice.local_candidates()) line("a=" + c.to_sdp());
      first = false;
    }
    line("a=ice-ufrag:" + creds.ufrag);
    line("a=ice-pwd:" + creds.pwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:" + cert->fingerprint().to_sdp());
    // Leaves the DTLS role to the peer; its answer must choose active or passive.
    line("a=setup:actpass");
    line("a=mid:" + sec.mid);
    if (sec.application) {
      line("a=sctp-port:" + std::to_string(kSctpPort));
      line("a=max-message-size:" + std::to_string(kMaxMessageSize));
      continue;
    }
    line("a=extmap:" + std::to_string(kExtMidId) + " " + std::string(kExtMid));
    line("a=extmap:" + std::to_string(kExtTransportCcId) + " " + std::string(kExtTransportCc));
    if (sec.kind == MediaKind::Video)
      line("a=extmap:" + std::to_string(kExtPlayoutDelayId) + " " + std::string(kExtPlayoutDelay));
    line("a=sendonly");
    line("a=msid:" + sec.stream_id + " " + sec.track_id);
    line("a=rtcp-mux");
    line("a=rtcp-rsize");
    const auto& codecs = sec.kind == MediaKind::Video ? video_codecs() : audio_codecs();
    for (const auto& c : codecs) {
      const auto pt = std::to_string(c.payload_type);
      line("a=rtpmap:" + pt + " " + c.name + "/" + std::to_string(c.clock_rate) +
           (c.channels ? "/" + std::to_string(c.channels) : ""));
      line("a=rtcp-fb:" + pt + " transport-cc");
      if (sec.kind == MediaKind::Video) {
        line("a=rtcp-fb:" + pt + " ccm fir");
        line("a=rtcp-fb:" + pt + " nack");
        line("a=rtcp-fb:" + pt + " nack pli");
      }
      if (!c.fmtp.empty()) line("a=fmtp:" + pt + " " + c.fmtp);
      // The rtx type points back to its codec through apt: 121 is written with apt=127.
      if (c.rtx_payload_type) {
        const auto rtx = std::to_string(*c.rtx_payload_type);
        line("a=rtpmap:" + rtx + " rtx/" + std::to_string(c.clock_rate));
        line("a=fmtp:" + rtx + " apt=" + pt);
      }
    }
    if (sec.kind == MediaKind::Video) {
      line("a=ssrc-group:FID " + std::to_string(sec.ssrc) + " " + std::to_string(sec.rtx_ssrc));
    }
    for (auto ssrc : {sec.ssrc, sec.rtx_ssrc}) {
      // Audio has no retransmission stream, so its rtx_ssrc is 0 and gets no lines.
      if (ssrc == 0) continue;
      line("a=ssrc:" + std::to_string(ssrc) + " cname:" + cname);
      line("a=ssrc:" + std::to_string(ssrc) + " msid:" + sec.stream_id + " " + sec.track_id);
    }
  }
  return s;
}

// The certificate is made once per session and its fingerprint goes into every offer. If it cannot
// be generated, no session exists.
Result<std::unique_ptr<Session>, Error> Session::create(const SessionConfig& config, Instant now) {
  auto cert = DtlsCertificate::generate();
  if (!cert) return err(cert.error());
  return std::unique_ptr<Session>(new Session(std::make_unique<Impl>(config, std::move(cert).value(), now)));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

std::string Session::add_media(MediaKind kind, const std::string& stream_id, const std::string& track_id) {
  Impl::Section sec;
  // The mid is the section's index, so it is unique as long as sections are never removed. The new
  // section reaches the peer only through the next offer and answer.
  sec.mid = std::to_string(impl_->sections.size());
  sec.kind = kind;
  sec.stream_id = stream_id;
  sec.track_id = track_id;
  // Setting the lowest bit rules out 0, which render_offer() takes to mean no stream. Flipping bit
  // 1 afterwards leaves that bit set, so rtx_ssrc is not 0 either.
  sec.ssrc = random_u32() | 1;
  if (kind == MediaKind::Video) sec.rtx_ssrc = (random_u32() | 1) ^ 2;
  impl_->sections.push_back(sec);
  return sec.mid;
}

// All channels share one application section, created with the first. With a running association
// the channel opens at once; otherwise it waits in pending_channels for start_sctp(). The two
// limits, retransmissions and lifetime, exclude each other.
Result<void, Error> Session::add_channel(const ChannelConfig& config) {
  if (config.max_retransmits && config.max_packet_life_time_ms)
    return err(Error{"a channel takes one reliability limit"});
  bool has_application = false;
  for (const auto& s : impl_->sections) has_application = has_application || s.application;
  if (!has_application) {
    Impl::Section sec;
    sec.mid = std::to_string(impl_->sections.size());
    sec.application = true;
    impl_->sections.push_back(sec);
  }
  if (impl_->sctp) {
    auto r = impl_->sctp->open_channel(config);
    if (!r) return err(r.error());
    impl_->pump();
    return {};
  }
  impl_->pending_channels.push_back(config);
  return {};
}

void Session::restart_ice(bool discard_candidates) {
  impl_->ice.restart(IceCredentials::random(), discard_candidates);
  impl_->restart_pending = true;
}

// Returns nothing when there is nothing to negotiate: all sections are answered and no ICE restart
// is pending. Each new offer replaces the outstanding one, so an answer to an earlier version is
// refused.
std::optional<Offer> Session::create_offer() {
  auto& m = *impl_;
  if (m.dead) return std::nullopt;
  const bool pending = !m.answered || m.sections.size() > m.negotiated_sections || m.restart_pending;
  if (!pending || m.sections.empty()) return std::nullopt;
  ++m.sdp_version;
  m.outstanding_offer = m.sdp_version;
  // Remembered because sections may be added before the answer arrives; the answer is measured
  // against what was offered.
  m.outstanding_sections = m.sections.size();
  return Offer{m.render_offer(), m.sdp_version};
}

// Checks the whole answer before changing any state, so a refused one leaves the offer outstanding
// and another answer can still be tried. The second half then stores the sections and brings up
// the transport, or keeps the one already running.
Result<void, Error> Session::accept_answer(const Offer& offer, const SessionDescription& answer) {
  auto& m = *impl_;
  if (m.dead) return err(Error{"session closed"});
  if (!m.outstanding_offer || *m.outstanding_offer != offer.version) return err(Error{"no such offer outstanding"});
  if (answer.media.size() != m.outstanding_sections)
    return err(Error{"answer has " + std::to_string(answer.media.size()) + " media sections, offer had " +
                     std::to_string(m.outstanding_sections)});
  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    const auto& a = answer.media[i];
    const auto& sec = m.sections[i];
    if (a.mid != sec.mid) return err(Error{"answer media " + std::to_string(i) + " has mid " + a.mid});
    if (a.kind != (sec.application ? "application" : sec.kind == MediaKind::Video ? "video" : "audio"))
      return err(Error{"answer media " + std::to_string(i) + " is of kind " + a.kind});
  }
  const auto ufrag = answer.effective_ufrag();
  const auto pwd = answer.effective_pwd();
  if (!ufrag || !pwd) return err(Error{"answer without ICE credentials"});
  const auto fp_text = answer.effective_fingerprint();
  if (!fp_text) return err(Error{"answer without fingerprint"});
  auto fp = parse_fingerprint(*fp_text);
  if (!fp) return err(Error{"malformed fingerprint"});
  // setup describes the peer's side, so "active" makes us the DTLS server. A missing attribute
  // counts as active; actpass is not a choice and is refused.
  const auto setup = answer.effective_setup().value_or("active");
  bool server;
  if (setup == "active") server = true;
  else if (setup == "passive") server = false;
  else return err(Error{"answer with setup:" + setup});
  // The DTLS connection survives renegotiation, so a later answer may change neither its role nor
  // the certificate it was checked against.
  if (m.dtls_server && *m.dtls_server != server) return err(Error{"DTLS role changed"});
  if (m.expected_fingerprint && *m.expected_fingerprint != *fp) return err(Error{"fingerprint changed"});

  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    const auto& a = answer.media[i];
    auto& sec = m.sections[i];
    sec.answer = a;
    if (sec.application && !a.rejected()) {
      m.remote_sctp_port = a.sctp_port.value_or(kSctpPort);
      // An absent attribute means 65536 bytes. An explicit 0 means no limit and is replaced by our
      // own maximum.
      m.remote_max_message = a.max_message_size.value_or(65536);
      if (m.remote_max_message == 0) m.remote_max_message = kMaxMessageSize;  // 0: no limit
    }
    for (const auto& c : a.candidates) m.ice.add_remote_candidate(c, m.now);
  }
  m.negotiated_sections = m.outstanding_sections;
  m.outstanding_offer.reset();
  m.restart_pending = false;
  m.answered = true;
  m.expected_fingerprint = *fp;
  m.ice.set_remote_credentials({*ufrag, *pwd}, m.now);
  // Only the first answer creates the transport; later ones, ICE restarts included, keep it.
  if (!m.dtls) {
    m.dtls_server = server;
    auto t = DtlsTransport::create(m.cert, server);
    if (!t) return err(t.error());
    m.dtls = std::move(t).value();
    // ICE may already be connected, and pump() will not see that state change again, so the client
    // has to start here.
    if (!server && m.ice.state() == IceState::Connected) m.dtls->start();
    // A peer acting as client can send its first records before its answer reaches us. m.dtls must
    // be set before this loop, or handle_receive() would put each record back into the queue and
    // the loop would not end.
    while (!m.early_dtls.empty()) {
      auto d = std::move(m.early_dtls.front());
      m.early_dtls.pop_front();
      handle_receive(m.now, d);
    }
  }
  m.start_sctp();
  m.pump();
  return {};
}

std::optional<Candidate> Session::add_local_candidate(const Candidate& candidate) {
  return impl_->ice.add_local_candidate(candidate);
}

void Session::add_remote_candidate(const Candidate& candidate) { impl_->ice.add_remote_candidate(candidate, impl_->now); }

// Tells whether this session would take the datagram, without changing anything. STUN is matched
// by its content; DTLS and RTP carry nothing to match here, so their address pair must be known to
// ICE or be the one the early DTLS records used.
bool Session::accepts(const Datagram& d) const {
  const auto& m = *impl_;
  if (m.dead) return false;
  switch (classify(d.bytes)) {
    case PacketClass::Stun: {
      auto msg = stun::parse(d.bytes);
      return msg.ok() && m.ice.accepts(*msg);
    }
    case PacketClass::Dtls:
    case PacketClass::Rtp:
      return m.ice.knows_path(d.destination, d.source) ||
             (m.dtls_path && m.dtls_path->local == d.destination && m.dtls_path->remote == d.source);
    case PacketClass::Other: return false;
  }
  return false;
}

void Session::handle_receive(Instant now, const Datagram& d) {
  auto& m = *impl_;
  // Updated on each input, since pump() and poll_output() reckon from this stored time rather than
  // read a clock.
  m.now = now;
  if (m.dead) return;
  switch (classify(d.bytes)) {
    case PacketClass::Stun: {
      auto msg = stun::parse(d.bytes);
      if (msg.ok() && m.ice.accepts(*msg)) m.ice.handle_stun(now, d, *msg);
      break;
    }
    case PacketClass::Dtls:
      if (!m.dtls) {
        // Holds early records for accept_answer() to replay. The limit of 16 bounds the memory;
        // anything beyond is dropped, and DTLS retransmits lost handshake messages.
        if (m.early_dtls.size() < 16) m.early_dtls.push_back(d);
        break;
      }
      // Until ICE selects a pair, the addresses of the latest record are remembered as the DTLS
      // path, seen from our side: its destination is our local address.
      if (!m.ice.selected()) m.dtls_path = IceAgent::Path{d.destination, d.source};
      m.dtls->handle_record(d.bytes);
      break;
    case PacketClass::Rtp:
      // RTCP (RFC 5761): packet types 192..223; the receiver sends us no RTP.
      if (d.bytes.size() >= 8 && d.bytes[1] >= 192 && d.bytes[1] <= 223) {
        m.handle_rtcp(d.bytes);
        m.probe_tails();  // feedback that shows a last packet lost sends it again at once
      }
      break;
    case PacketClass::Other:
      break;
  }
  m.pump();
}

// May be called early: DTLS is only touched when its own timer has run out, and the other parts
// are given their turn each time. pump() comes last to send whatever the timers produced.
void Session::handle_timeout(Instant now) {
  auto& m = *impl_;
  m.now = now;
  if (m.dead) return;
  m.ice.handle_timeout(now);
  if (m.dtls) {
    if (auto left = m.dtls->timer_remaining(); left && *left <= Duration::zero()) m.dtls->handle_timer();
  }
  if (m.sctp) SctpAssociation::advance_timers(now);
  m.send_reports();
  m.send_stats();
  m.probe_tails();
  m.pump();
}

// Returns one item per call. Datagrams go first so that closing messages still leave, then an
// error, then events, and a Timeout only when nothing else is left. The owner should call again
// until it gets that Timeout, then wait for input or the given time.
Output Session::poll_output() {
  auto& m = *impl_;
  m.pump();
  if (!m.out.empty()) {
    auto d = std::move(m.out.front());
    m.out.pop_front();
    return d;
  }
  // Setting dead makes the error come out once. Events queued earlier can still be fetched by
  // later calls.
  if (m.error && !m.dead) {
    m.dead = true;
    m.ice.close();
    return *m.error;
  }
  if (!m.events.empty()) {
    auto e = std::move(m.events.front());
    m.events.pop_front();
    return e;
  }
  // Closed by the peer in order: once its last events are out, the session has ended.
  if (m.closed_in_order && !m.dead) {
    m.dead = true;
    m.ice.close();
  }
  // From here the earliest deadline of all layers is sought. With ICE due in 50 ms and SCTP
  // active, the 10 ms tick wins. A dead session has no deadlines and falls back to one second.
  std::optional<Instant> at = m.dead ? std::nullopt : m.ice.next_timeout();
  auto take = [&](Instant t) {
    if (!at || t < *at) at = t;
  };
  if (!m.dead && m.dtls) {
    if (auto left = m.dtls->timer_remaining()) take(m.now + *left);
  }
  if (!m.dead && m.sctp) {
    // No SCTP traffic yet counts as quiet. After a packet at 0 s the tick is 10 ms until 1 s, then
    // 250 ms.
    const bool quiet = !m.sctp_active_until || m.now >= *m.sctp_active_until;
    take(m.now + (quiet ? SctpAssociation::kQuietTimerTick : SctpAssociation::kTimerTick));
  }
  if (!m.dead && m.srtp) {
    for (const auto& sec : m.sections)
      if (sec.next_report) take(*sec.next_report);
    if (m.next_stats) take(*m.next_stats);
    // Media waiting in the pacer needs a wake-up; without a planned turn it is tried again in 5
    // ms.
    if (!m.pacer.empty()) take(m.next_turn.value_or(m.now + std::chrono::milliseconds(5)));
    for (const auto& sec : m.sections)
      if (sec.tail) take(sec.tail->due);
  }
  return Timeout{at.value_or(m.now + std::chrono::seconds(1))};
}

// Ends the session from our side at once. The DTLS close is put in the output queue while the path
// is still at hand, before ICE is closed, and poll_output() hands it out even though the session
// is dead. Pending events are thrown away, so the owner gets no report of a close it asked for.
void Session::disconnect() {
  auto& m = *impl_;
  if (m.dead) return;
  m.disconnecting = true;
  if (m.dtls) {
    m.dtls->close();
    const auto p = m.path();
    while (auto d = m.dtls->poll_datagram())
      if (p) m.out.push_back({p->local, p->remote, std::move(*d)});
  }
  m.sctp.reset();
  m.ice.close();
  m.dead = true;
  m.events.clear();
}

bool Session::alive() const { return !impl_->dead; }

Result<ChannelWrite, Error> Session::channel_send(std::uint16_t id, bool binary, ByteView data) {
  auto& m = *impl_;
  if (!m.sctp || m.dead) return err(Error{"no data channels"});
  auto r = m.sctp->send(id, binary, data);
  // Pumps even when the send failed, so that the next poll already finds any packets or events it
  // caused.
  m.pump();
  return r;
}

bool Session::channel_is_open(std::uint16_t id) const { return impl_->sctp && impl_->sctp->is_open(id); }

std::size_t Session::channel_buffered_amount(std::uint16_t id) const {
  return impl_->sctp ? impl_->sctp->buffered_amount(id) : 0;
}

// The threshold is kept by the association, so it can be set only while one exists.
void Session::set_channel_buffered_amount_low_threshold(std::uint16_t id, std::size_t bytes) {
  if (impl_->sctp) impl_->sctp->set_buffered_amount_low_threshold(id, bytes);
}

void Session::close_channel(std::uint16_t id) {
  if (!impl_->sctp) return;
  impl_->sctp->close_channel(id);
  impl_->pump();
}

DtlsFingerprint Session::local_fingerprint() const {
  return {impl_->cert->fingerprint().algorithm, impl_->cert->fingerprint().bytes};
}

// Empty until the handshake is done; it is computed from the certificate the peer presented, not
// copied from its answer.
std::optional<DtlsFingerprint> Session::remote_fingerprint() const { return impl_->seen_fingerprint; }

IceConnectionState Session::ice_state() const { return public_state(impl_->ice.state()); }

// The pointer leads into the session's own section, and a later answer overwrites what it points
// to. It is null for an unknown mid and for sections not answered yet.
const MediaDescription* Session::negotiated_media(std::string_view mid) const {
  for (std::size_t i = 0; i < impl_->negotiated_sections; ++i)
    if (impl_->sections[i].mid == mid && impl_->sections[i].answer) return &*impl_->sections[i].answer;
  return nullptr;
}

}  // namespace vq::rtc
