#include "vq-rtc/session.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "bandwidth_estimator.hpp"
#include "dtls.hpp"
#include "ice_agent.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"
#include "sctp_association.hpp"
#include "srtp_context.hpp"
#include "vq-rtc/stun.hpp"

namespace vq::rtc {
namespace {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string random_token(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(kAlphabet[random_u32() % 62]);
  return s;
}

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
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size()) return std::nullopt;
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) return std::nullopt;
    fp.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (fp.bytes.empty()) return std::nullopt;
  return fp;
}

// Largest RTP payload: 1200-byte datagrams less the RTP header, our extensions and the SRTP tag.
constexpr std::size_t kMaxRtpPayload = 1150;
constexpr std::size_t kHistoryPackets = 2048;
constexpr Duration kSenderReportInterval = std::chrono::seconds(1);
// The longest time a late turn of the pacer makes up for (see send_media).
constexpr double kPacerCatchUp = 0.1;  // seconds
// While a stream sends at most kSparseFrames frames a second, a frame of at most
// kDuplicatedFrame packets is sent twice, and a larger one has its last packet sent once more
// when nothing followed it for kTailProbeAfter (a little over a frame interval at 30 a second).
// Until transport feedback shows a copy of the last packet arrived, it goes again a repair
// interval later (the round trip and kRepairMargin; kUnmeasuredRepair before the round trip is
// known), kTailProbes times in all; at once when the feedback shows every copy sent so far lost.
// Without transport feedback nothing shows the copies arrived: the one probe only.
constexpr std::size_t kSparseFrames = 10;
constexpr std::size_t kDuplicatedFrame = 4;
constexpr Duration kTailProbeAfter = std::chrono::milliseconds(40);
constexpr std::size_t kTailProbes = 4;
constexpr Duration kRepairMargin = std::chrono::milliseconds(20);
constexpr Duration kUnmeasuredRepair = std::chrono::milliseconds(100);
constexpr Duration kLeastRepair = std::chrono::milliseconds(30);
constexpr Duration kMostRepair = std::chrono::milliseconds(250);
// A probe due while packets of its stream wait in the pacer looks again this much later.
constexpr Duration kTailRecheck = std::chrono::milliseconds(5);
// Answers to NACKs: a packet goes again at most once in kNackResendGap (asks repeated within
// that time are one ask), and what NACKs bring back stays within kNackShare of the pacer's
// rate over the last second. On a link that drops most of what it gets (a link that just
// became much slower), unbounded answers would keep it full by themselves: every answer lost
// is asked for again.
constexpr Duration kNackResendGap = std::chrono::milliseconds(50);
constexpr double kNackShare = 1.0 / 3.0;
constexpr Duration kNackWindow = std::chrono::seconds(1);

std::uint64_t ntp_of(Instant t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(us / 1000000);
  const std::uint64_t frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return (secs << 32) | frac;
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

struct Session::Impl {
  struct Section {
    std::string mid;
    bool application = false;
    MediaKind kind = MediaKind::Video;
    std::string stream_id, track_id;
    std::uint32_t ssrc = 0, rtx_ssrc = 0;
    std::optional<MediaDescription> answer;
    // Sending.
    std::uint16_t sequence = static_cast<std::uint16_t>(random_u32());
    std::uint16_t rtx_sequence = static_cast<std::uint16_t>(random_u32());
    std::uint32_t timestamp_offset = random_u32();
    struct Sent {
      std::uint16_t sequence;
      std::uint32_t timestamp;
      bool marker;
      std::uint8_t payload_type;
      Bytes payload;
      std::optional<Instant> answered;  // sent again for a NACK
    };
    std::deque<Sent> history;
    Session::MediaStats stats;
    std::uint32_t octets = 0;
    std::optional<std::pair<Instant, std::uint32_t>> last_frame;  // wallclock and RTP timestamp
    std::uint32_t clock_rate = 90000;
    std::optional<Instant> next_report;
    // Loss on a still screen: the receiver learns of a lost last packet only from the next packet
    // to arrive, which may be long in coming. In a sparse stream a small frame is therefore sent
    // twice (the copies as retransmissions), and a larger one has its last packet sent once more
    // (the tail probe) when the stream stays quiet.
    std::deque<Instant> frames_sent;  // of the last second
    struct TailRepair {
      std::uint16_t sequence = 0;  // the frame's last packet
      Instant due{};               // the next copy
      std::size_t probes = 0;      // copies sent so far (a small frame's copy at once not counted)
      // Transport-wide numbers of the copies sent (the packet itself included) that no feedback
      // has covered yet.
      std::vector<std::uint16_t> unanswered;
    };
    std::optional<TailRepair> tail;
  };
  struct Queued {
    std::size_t section;
    Bytes packet;
    std::optional<std::size_t> twcc_offset;
    bool audio = false;
    // The last packet of a video frame: its sequence number and the frame's first one.
    std::optional<std::uint16_t> frame_end{};
    std::uint16_t frame_first = 0;
    // A retransmission: the sequence number of the packet it carries.
    std::optional<std::uint16_t> rtx_of{};
    Instant queued_at{};
  };

  SessionConfig config;
  std::shared_ptr<DtlsCertificate> cert;
  IceAgent ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::string cname = random_token(16);
  std::uint64_t session_id = random_u64() >> 2;
  std::vector<Section> sections;
  std::size_t negotiated_sections = 0;
  std::vector<ChannelConfig> pending_channels;
  std::uint64_t sdp_version = 1;
  std::optional<std::uint64_t> outstanding_offer;
  std::size_t outstanding_sections = 0;
  bool restart_pending = false;
  bool answered = false;
  std::optional<bool> dtls_server;
  std::optional<DtlsFingerprint> expected_fingerprint;
  std::optional<DtlsFingerprint> seen_fingerprint;
  std::uint16_t remote_sctp_port = kSctpPort;
  std::size_t remote_max_message = 65536;
  std::deque<Datagram> early_dtls;
  std::optional<IceAgent::Path> dtls_path;  // where DTLS came from before a pair was selected
  bool connected_reported = false;
  bool dead = false;
  bool disconnecting = false;
  std::optional<Error> error;
  Instant now;
  // Until when the association counts as busy: packets went in or out within kQuietAfter.
  std::optional<Instant> sctp_active_until;
  std::deque<Datagram> out;
  std::deque<Event> events;
  std::unique_ptr<SrtpContext> srtp;
  std::deque<Queued> pacer;
  std::size_t pacer_bytes = 0;
  double pacer_budget = 0;  // bytes
  std::optional<Instant> pacer_time;
  bool pacer_waiting = false;  // video was left waiting for budget at the last turn
  double send_bitrate;
  BandwidthEstimator bwe;
  // The round trip from the receiver's reports of our sender reports, smoothed.
  std::optional<Duration> rtt;
  std::optional<Instant> next_stats;
  std::uint16_t transport_sequence = 0;

  Impl(const SessionConfig& c, std::shared_ptr<DtlsCertificate> certificate, Instant start)
      : config(c),
        cert(std::move(certificate)),
        ice(IceCredentials::random(), true, random_u64()),
        now(start),
        send_bitrate(2.5 * static_cast<double>(c.initial_bitrate)),
        bwe(c.initial_bitrate) {}

  std::optional<IceAgent::Path> path() const {
    if (auto s = ice.selected()) return s;
    return dtls_path;
  }

  void fail(std::string text) {
    if (!error && !dead) error = Error{std::move(text)};
  }

  void pump();
  void send_media();
  void on_dtls_connected();
  // Starts the association once DTLS is up and an answer has accepted the application media.
  void start_sctp();
  void handle_rtcp(Bytes packet);
  void send_reports();
  void send_stats();
  std::vector<HeaderExtension> extensions_for(const Section& sec, std::optional<std::size_t>& twcc_index) const;
  // Queues a retransmission; the bytes queued (0 when the packet is no longer held).
  std::size_t queue_rtx(Section& sec, std::size_t index, std::uint16_t sequence);
  void answer_nack(std::size_t index, std::uint16_t sequence);
  std::deque<std::pair<Instant, std::size_t>> nack_answers;  // (when, bytes) of the last second
  void probe_tails();
  void note_tail_feedback(const rtcp::TransportFeedback& feedback);
  void note_round_trip(const rtcp::ReportBlock& block);
  Duration repair_interval() const;
  bool has_transport_feedback(const Section& sec) const;
  std::string render_offer();
};

void Session::Impl::pump() {
  while (auto d = ice.poll_transmit()) out.push_back(std::move(*d));
  while (auto s = ice.poll_state_change()) {
    events.push_back(IceStateChanged{public_state(*s)});
    if (*s == IceState::Connected && dtls && !dtls->server()) dtls->start();
  }
  if (dtls) {
    if (dtls->connected() && !connected_reported) on_dtls_connected();
    if (dtls->failed() && !disconnecting && !dead) fail(dtls->failure()->text);
    while (auto p = dtls->poll_plaintext()) {
      if (sctp) {
        if (SctpAssociation::counts_as_traffic(*p)) sctp_active_until = now + SctpAssociation::kQuietAfter;
        sctp->handle_packet(*p);
      }
    }
    if (dtls->closed_by_peer() && !dead) fail("closed by peer");
  }
  if (sctp && sctp->failed() && !disconnecting) fail("data channel association lost");
  // An orderly shutdown is the peer closing, not a loss.
  if (sctp && sctp->shut_down() && !disconnecting) fail("closed by peer");
  if (sctp) {
    while (auto p = sctp->poll_packet()) {
      if (SctpAssociation::counts_as_traffic(*p)) sctp_active_until = now + SctpAssociation::kQuietAfter;
      if (dtls && dtls->connected()) (void)dtls->send(*p);
    }
    while (auto e = sctp->poll_event()) {
      std::visit([&](auto&& ev) { events.push_back(std::move(ev)); }, std::move(*e));
    }
    while (auto p = sctp->poll_packet()) {
      if (SctpAssociation::counts_as_traffic(*p)) sctp_active_until = now + SctpAssociation::kQuietAfter;
      if (dtls && dtls->connected()) (void)dtls->send(*p);
    }
  }
  if (dtls) {
    const auto p = path();
    while (auto d = dtls->poll_datagram()) {
      if (p) out.push_back({p->local, p->remote, std::move(*d)});
    }
  }
  send_media();
}

std::vector<HeaderExtension> Session::Impl::extensions_for(const Section& sec,
                                                           std::optional<std::size_t>& twcc_index) const {
  std::vector<HeaderExtension> ext;
  if (!sec.answer) return ext;
  if (auto it = sec.answer->extmap.find(std::string(kExtMid)); it != sec.answer->extmap.end() && it->second < 15)
    ext.push_back({it->second, Bytes(sec.mid.begin(), sec.mid.end())});
  if (auto it = sec.answer->extmap.find(std::string(kExtTransportCc)); it != sec.answer->extmap.end() && it->second < 15) {
    twcc_index = ext.size();
    ext.push_back({it->second, Bytes{0, 0}});
  }
  if (sec.kind == MediaKind::Video)
    if (auto it = sec.answer->extmap.find(std::string(kExtPlayoutDelay)); it != sec.answer->extmap.end() && it->second < 15)
      ext.push_back({it->second, playout_delay_data(config.playout_delay_min, config.playout_delay_max)});
  return ext;
}

void Session::Impl::send_media() {
  using namespace std::chrono_literals;
  const auto p = path();
  // Budget of the pacer: the send bitrate, or faster when the queue holds more than 250 ms of it.
  const double queue_rate = static_cast<double>(pacer_bytes) * 8.0 / 0.25;
  const double rate = std::max(send_bitrate, queue_rate);
  const double elapsed = pacer_time && now > *pacer_time ? std::chrono::duration<double>(now - *pacer_time).count() : 0.0;
  pacer_budget += rate / 8.0 * elapsed;
  pacer_time = now;
  // After a pause the budget starts from at most 20 ms of the rate, so that a new frame is spread
  // out. While video waited all along, the whole time since the last turn is its own: a thread
  // woken late (a busy computer wakes it 20-50 ms after it asked) would otherwise send less than
  // the rate, and the frames would wait in the pacer while the link stays idle.
  const double idle_cap = std::max(rate / 8.0 * 0.02, 1500.0);
  const double cap = pacer_waiting && config.pacer_catch_up ? std::max(idle_cap, rate / 8.0 * std::min(elapsed, kPacerCatchUp)) : idle_cap;
  pacer_budget = std::min(pacer_budget, cap);
  while (!pacer.empty()) {
    if (!pacer.front().audio && pacer_budget <= 0) {
      // Audio is never held back by video.
      auto it = std::find_if(pacer.begin(), pacer.end(), [](const Queued& q) { return q.audio; });
      if (it == pacer.end()) break;
      std::rotate(pacer.begin(), it, it + 1);
    }
    auto q = std::move(pacer.front());
    pacer.pop_front();
    pacer_bytes -= q.packet.size();
    if (!q.audio) pacer_budget -= static_cast<double>(q.packet.size());
    if (!srtp || !p) continue;
    if (q.frame_end) {
      auto& sec = sections[q.section];
      while (!sec.frames_sent.empty() && now - sec.frames_sent.front() >= std::chrono::seconds(1)) sec.frames_sent.pop_front();
      sec.frames_sent.push_back(now);
      // Only a sparse stream (a still screen with a change now and then): in a moving picture the
      // next frame soon shows a loss, and copies or probes of every frame would cost a packet each.
      const bool sparse = sec.frames_sent.size() <= kSparseFrames;
      sec.tail.reset();
      const auto packets = static_cast<std::uint16_t>(*q.frame_end - q.frame_first) + 1u;
      if (sparse && packets <= kDuplicatedFrame) {
        // A small change goes twice at once: a lost packet then costs nothing, where a repair
        // would cost a round trip or more.
        sec.tail = Section::TailRepair{*q.frame_end, now + repair_interval(), 0, {}};
        for (std::uint16_t seq = q.frame_first;; ++seq) {
          queue_rtx(sec, q.section, seq);
          if (seq == *q.frame_end) break;
        }
      } else if (sparse) {
        sec.tail = Section::TailRepair{*q.frame_end, now + kTailProbeAfter, 0, {}};
      }
    }
    if (q.twcc_offset) {
      q.packet[*q.twcc_offset] = static_cast<std::uint8_t>(transport_sequence >> 8);
      q.packet[*q.twcc_offset + 1] = static_cast<std::uint8_t>(transport_sequence);
      bwe.on_packet_sent(transport_sequence, now, q.packet.size());
      auto& tail = sections[q.section].tail;
      const auto carried = q.frame_end ? q.frame_end : q.rtx_of;
      if (tail && carried && *carried == tail->sequence) tail->unanswered.push_back(transport_sequence);
      ++transport_sequence;
    }
    if (!srtp->protect_rtp(q.packet)) continue;
    out.push_back({p->local, p->remote, std::move(q.packet)});
  }
  pacer_waiting = std::any_of(pacer.begin(), pacer.end(), [](const Queued& q) { return !q.audio; });
}

Duration Session::Impl::repair_interval() const {
  if (!rtt) return kUnmeasuredRepair;
  return std::clamp<Duration>(*rtt + kRepairMargin, kLeastRepair, kMostRepair);
}

bool Session::Impl::has_transport_feedback(const Section& sec) const {
  return sec.answer && sec.answer->extmap.contains(std::string(kExtTransportCc));
}

void Session::Impl::probe_tails() {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto& sec = sections[i];
    if (!sec.tail || sec.tail->due > now) continue;
    auto& tail = *sec.tail;
    // A newer frame on its way or sent shows the receiver what it lacks.
    const std::size_t most = has_transport_feedback(sec) ? kTailProbes : 1;
    if (static_cast<std::uint16_t>(sec.sequence - 1) != tail.sequence || tail.probes >= most) {
      sec.tail.reset();
      continue;
    }
    // Copies still waiting in the pacer go first.
    if (std::any_of(pacer.begin(), pacer.end(), [&](const Queued& q) { return q.section == i; })) {
      tail.due = now + kTailRecheck;
      continue;
    }
    if (queue_rtx(sec, i, tail.sequence) == 0) {
      sec.tail.reset();
      continue;
    }
    ++tail.probes;
    tail.due = now + repair_interval();
  }
}

void Session::Impl::note_tail_feedback(const rtcp::TransportFeedback& feedback) {
  for (auto& sec : sections) {
    if (!sec.tail || sec.tail->unanswered.empty()) continue;
    auto& tail = *sec.tail;
    bool arrived = false, lost = false;
    for (const auto& [sequence, arrival] : feedback.packets) {
      auto it = std::find(tail.unanswered.begin(), tail.unanswered.end(), sequence);
      if (it == tail.unanswered.end()) continue;
      if (arrival) {
        arrived = true;
        break;
      }
      tail.unanswered.erase(it);
      lost = true;
    }
    if (arrived)
      sec.tail.reset();
    else if (lost && tail.unanswered.empty())
      tail.due = now;  // every copy sent so far is lost: the next goes at once
  }
}

void Session::Impl::note_round_trip(const rtcp::ReportBlock& block) {
  if (block.last_sr == 0) return;
  // The middle 32 bits of our NTP time now, less the report's echo of our last sender report and
  // the receiver's holding time, in 1/65536 s.
  const auto middle = static_cast<std::uint32_t>(ntp_of(now) >> 16);
  const std::uint32_t units = middle - block.last_sr - block.delay_since_last_sr;
  if (units > 65536u * 10) return;  // negative (wrapped) or not credible
  const auto sample = std::chrono::duration_cast<Duration>(
      std::chrono::microseconds(static_cast<std::int64_t>(units) * 1'000'000 / 65536));
  rtt = rtt ? (*rtt * 7 + sample) / 8 : sample;
}

void Session::Impl::send_stats() {
  if (!srtp) return;
  if (next_stats && *next_stats > now) return;
  next_stats = now + config.stats_interval;
  for (const auto& sec : sections)
    if (!sec.application && sec.last_frame)
      events.push_back(MediaEgressStats{sec.mid, sec.stats.bytes_sent, sec.stats.bytes_resent, sec.stats.loss_fraction, now});
}

void Session::Impl::answer_nack(std::size_t index, std::uint16_t sequence) {
  auto& sec = sections[index];
  auto it = std::find_if(sec.history.begin(), sec.history.end(), [&](const auto& s) { return s.sequence == sequence; });
  if (it == sec.history.end() || (it->answered && now - *it->answered < kNackResendGap)) return;
  while (!nack_answers.empty() && now - nack_answers.front().first >= kNackWindow) nack_answers.pop_front();
  std::size_t recent = 0;
  for (const auto& [when, bytes] : nack_answers) recent += bytes;
  if (static_cast<double>(recent + it->payload.size()) * 8.0 > kNackShare * send_bitrate) return;
  it->answered = now;
  if (const std::size_t bytes = queue_rtx(sec, index, sequence)) nack_answers.emplace_back(now, bytes);
}

std::size_t Session::Impl::queue_rtx(Section& sec, std::size_t index, std::uint16_t sequence) {
  if (!sec.answer) return 0;
  for (const auto& sent : sec.history) {
    if (sent.sequence != sequence) continue;
    std::optional<std::uint8_t> rtx_pt;
    for (const auto& [rtx, apt] : sec.answer->rtx)
      if (apt == sent.payload_type) rtx_pt = rtx;
    if (!rtx_pt || sec.rtx_ssrc == 0) return 0;
    Bytes payload{static_cast<std::uint8_t>(sent.sequence >> 8), static_cast<std::uint8_t>(sent.sequence)};
    payload.insert(payload.end(), sent.payload.begin(), sent.payload.end());
    std::optional<std::size_t> twcc_index;
    auto ext = extensions_for(sec, twcc_index);
    std::vector<std::size_t> offsets;
    RtpHeader h{*rtx_pt, sent.marker, sec.rtx_sequence++, sent.timestamp, sec.rtx_ssrc};
    Queued q{index, build_rtp(h, ext, payload, &offsets), std::nullopt};
    q.rtx_of = sent.sequence;
    q.queued_at = now;
    if (twcc_index) q.twcc_offset = offsets[*twcc_index];
    sec.stats.bytes_resent += q.packet.size();
    // Retransmissions go ahead of new media.
    const std::size_t bytes = q.packet.size();
    pacer_bytes += bytes;
    pacer.push_front(std::move(q));
    return bytes;
  }
  return 0;
}

void Session::Impl::handle_rtcp(Bytes packet) {
  if (!srtp || !srtp->unprotect_rtcp(packet)) return;
  auto find = [&](std::uint32_t ssrc) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (!sections[i].application && (sections[i].ssrc == ssrc || sections[i].rtx_ssrc == ssrc)) return i;
    return std::nullopt;
  };
  for (auto& item : rtcp::parse(packet)) {
    if (auto* rr = std::get_if<rtcp::ReceiverReport>(&item)) {
      for (const auto& b : rr->blocks)
        if (auto i = find(b.ssrc); i && sections[*i].ssrc == b.ssrc) {
          sections[*i].stats.loss_fraction = b.fraction_lost / 256.0;
          note_round_trip(b);
        }
    } else if (auto* nack = std::get_if<rtcp::Nack>(&item)) {
      if (auto i = find(nack->media))
        for (auto seq : nack->sequences) answer_nack(*i, seq);
    } else if (auto* pli = std::get_if<rtcp::Pli>(&item)) {
      if (auto i = find(pli->media)) events.push_back(KeyFrameRequested{sections[*i].mid});
    } else if (auto* fir = std::get_if<rtcp::Fir>(&item)) {
      for (auto ssrc : fir->media)
        if (auto i = find(ssrc)) events.push_back(KeyFrameRequested{sections[*i].mid});
    } else if (auto* fb = std::get_if<rtcp::TransportFeedback>(&item)) {
      note_tail_feedback(*fb);
      if (bwe.on_feedback(*fb, now))
        events.push_back(BandwidthEstimate{bwe.estimate(), bwe.acked_bitrate().value_or(0), bwe.queue_delay_ms(),
                                           static_cast<int>(bwe.usage()), bwe.loss_fraction(),
                                           static_cast<std::uint64_t>(bwe.delay_based()),
                                           static_cast<std::uint64_t>(bwe.loss_based())});
    }
  }
}

void Session::Impl::send_reports() {
  if (!srtp) return;
  const auto p = path();
  if (!p) return;
  for (auto& sec : sections) {
    if (sec.application || !sec.last_frame || (sec.next_report && *sec.next_report > now)) continue;
    sec.next_report = now + kSenderReportInterval;
    const auto [wall, ts] = *sec.last_frame;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - wall).count();
    const auto rtp_now = static_cast<std::uint32_t>(ts + static_cast<std::int64_t>(since) * sec.clock_rate / 1000000);
    Bytes report = rtcp::build_sender_report(sec.ssrc, ntp_of(now), rtp_now,
                                             static_cast<std::uint32_t>(sec.stats.packets_sent), sec.octets);
    const Bytes sdes = rtcp::build_sdes_cname(sec.ssrc, cname);
    report.insert(report.end(), sdes.begin(), sdes.end());
    if (!srtp->protect_rtcp(report)) continue;
    out.push_back({p->local, p->remote, std::move(report)});
  }
}

void Session::Impl::on_dtls_connected() {
  connected_reported = true;
  if (!expected_fingerprint) {
    fail("no fingerprint to check the peer's certificate against");
    return;
  }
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

void Session::Impl::start_sctp() {
  if (sctp || !dtls || !dtls->connected() || !seen_fingerprint) return;
  bool has_application = false;
  for (std::size_t i = 0; i < negotiated_sections; ++i)
    if (sections[i].application && sections[i].answer && !sections[i].answer->rejected()) has_application = true;
  if (!has_application) return;
  sctp = std::make_unique<SctpAssociation>(*dtls_server, kSctpPort, remote_sctp_port, kMaxMessageSize);
  sctp->set_remote_max_message_size(remote_max_message);
  if (auto r = sctp->connect(); !r) {
    fail(r.error().text);
    return;
  }
  for (const auto& c : pending_channels) (void)sctp->open_channel(c);
  pending_channels.clear();
}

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
      if (!ice.restart_discards_candidates())
        for (const auto& c : ice.local_candidates()) line("a=" + c.to_sdp());
      first = false;
    }
    line("a=ice-ufrag:" + creds.ufrag);
    line("a=ice-pwd:" + creds.pwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:" + cert->fingerprint().to_sdp());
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
      if (ssrc == 0) continue;
      line("a=ssrc:" + std::to_string(ssrc) + " cname:" + cname);
      line("a=ssrc:" + std::to_string(ssrc) + " msid:" + sec.stream_id + " " + sec.track_id);
    }
  }
  return s;
}

Result<std::unique_ptr<Session>, Error> Session::create(const SessionConfig& config, Instant now) {
  auto cert = DtlsCertificate::generate();
  if (!cert) return err(cert.error());
  return std::unique_ptr<Session>(new Session(std::make_unique<Impl>(config, std::move(cert).value(), now)));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

std::string Session::add_media(MediaKind kind, const std::string& stream_id, const std::string& track_id) {
  Impl::Section sec;
  sec.mid = std::to_string(impl_->sections.size());
  sec.kind = kind;
  sec.stream_id = stream_id;
  sec.track_id = track_id;
  sec.ssrc = random_u32() | 1;
  if (kind == MediaKind::Video) sec.rtx_ssrc = (random_u32() | 1) ^ 2;
  impl_->sections.push_back(sec);
  return sec.mid;
}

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

std::optional<Offer> Session::create_offer() {
  auto& m = *impl_;
  if (m.dead) return std::nullopt;
  const bool pending = !m.answered || m.sections.size() > m.negotiated_sections || m.restart_pending;
  if (!pending || m.sections.empty()) return std::nullopt;
  ++m.sdp_version;
  m.outstanding_offer = m.sdp_version;
  m.outstanding_sections = m.sections.size();
  return Offer{m.render_offer(), m.sdp_version};
}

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
  const auto setup = answer.effective_setup().value_or("active");
  bool server;
  if (setup == "active") server = true;
  else if (setup == "passive") server = false;
  else return err(Error{"answer with setup:" + setup});
  if (m.dtls_server && *m.dtls_server != server) return err(Error{"DTLS role changed"});
  if (m.expected_fingerprint && *m.expected_fingerprint != *fp) return err(Error{"fingerprint changed"});

  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    const auto& a = answer.media[i];
    auto& sec = m.sections[i];
    sec.answer = a;
    if (sec.application && !a.rejected()) {
      m.remote_sctp_port = a.sctp_port.value_or(kSctpPort);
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
  if (!m.dtls) {
    m.dtls_server = server;
    auto t = DtlsTransport::create(m.cert, server);
    if (!t) return err(t.error());
    m.dtls = std::move(t).value();
    if (!server && m.ice.state() == IceState::Connected) m.dtls->start();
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
        if (m.early_dtls.size() < 16) m.early_dtls.push_back(d);
        break;
      }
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

Output Session::poll_output() {
  auto& m = *impl_;
  m.pump();
  if (!m.out.empty()) {
    auto d = std::move(m.out.front());
    m.out.pop_front();
    return d;
  }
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
  std::optional<Instant> at = m.dead ? std::nullopt : m.ice.next_timeout();
  auto take = [&](Instant t) {
    if (!at || t < *at) at = t;
  };
  if (!m.dead && m.dtls) {
    if (auto left = m.dtls->timer_remaining()) take(m.now + *left);
  }
  if (!m.dead && m.sctp) {
    const bool quiet = !m.sctp_active_until || m.now >= *m.sctp_active_until;
    take(m.now + (quiet ? SctpAssociation::kQuietTimerTick : SctpAssociation::kTimerTick));
  }
  if (!m.dead && m.srtp) {
    for (const auto& sec : m.sections)
      if (sec.next_report) take(*sec.next_report);
    if (m.next_stats) take(*m.next_stats);
    if (!m.pacer.empty()) take(m.now + std::chrono::milliseconds(5));
    for (const auto& sec : m.sections)
      if (sec.tail) take(sec.tail->due);
  }
  return Timeout{at.value_or(m.now + std::chrono::seconds(1))};
}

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
  m.pump();
  return r;
}

bool Session::channel_is_open(std::uint16_t id) const { return impl_->sctp && impl_->sctp->is_open(id); }

std::size_t Session::channel_buffered_amount(std::uint16_t id) const {
  return impl_->sctp ? impl_->sctp->buffered_amount(id) : 0;
}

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

std::optional<DtlsFingerprint> Session::remote_fingerprint() const { return impl_->seen_fingerprint; }

IceConnectionState Session::ice_state() const { return public_state(impl_->ice.state()); }

const MediaDescription* Session::negotiated_media(std::string_view mid) const {
  for (std::size_t i = 0; i < impl_->negotiated_sections; ++i)
    if (impl_->sections[i].mid == mid && impl_->sections[i].answer) return &*impl_->sections[i].answer;
  return nullptr;
}

}  // namespace vq::rtc

namespace vq::rtc {

Result<void, Error> Session::write_media(std::string_view mid, std::uint8_t payload_type, Instant wallclock,
                                         std::uint64_t rtp_time, std::uint32_t clock_rate, ByteView frame) {
  auto& m = *impl_;
  if (m.dead) return err(Error{"session closed"});
  if (!m.srtp) return err(Error{"media is not connected"});
  std::size_t index = m.sections.size();
  for (std::size_t i = 0; i < m.negotiated_sections; ++i)
    if (m.sections[i].mid == mid && !m.sections[i].application) index = i;
  if (index == m.sections.size()) return err(Error{"no negotiated media " + std::string(mid)});
  auto& sec = m.sections[index];
  if (!sec.answer || sec.answer->rejected()) return err(Error{"media rejected"});
  const AnsweredCodec* codec = nullptr;
  for (const auto& c : sec.answer->codecs)
    if (c.payload_type == payload_type) codec = &c;
  if (!codec) return err(Error{"payload type not negotiated"});
  std::vector<Bytes> payloads;
  if (codec->is("H264")) payloads = packetize_h264(frame, kMaxRtpPayload);
  else if (codec->is("AV1")) payloads = packetize_av1(frame, kMaxRtpPayload, av1_has_sequence_header(frame));
  else if (codec->is("opus")) payloads.emplace_back(frame.begin(), frame.end());
  else return err(Error{"codec " + codec->name + " cannot be sent"});
  if (payloads.empty()) return err(Error{"nothing to send in the frame"});
  const auto timestamp = static_cast<std::uint32_t>(rtp_time) + sec.timestamp_offset;
  sec.clock_rate = clock_rate;
  sec.last_frame = std::make_pair(wallclock, timestamp);
  if (!sec.next_report) sec.next_report = m.now;
  const std::uint16_t first_sequence = sec.sequence;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::optional<std::size_t> twcc_index;
    auto ext = m.extensions_for(sec, twcc_index);
    std::vector<std::size_t> offsets;
    // The marker ends a video frame; sound is sent without talkspurt marking.
    RtpHeader h{payload_type, sec.kind == MediaKind::Video && i + 1 == payloads.size(), sec.sequence++, timestamp, sec.ssrc};
    Impl::Queued q{index, build_rtp(h, ext, payloads[i], &offsets), std::nullopt};
    if (twcc_index) q.twcc_offset = offsets[*twcc_index];
    sec.stats.packets_sent++;
    sec.stats.bytes_sent += q.packet.size();
    sec.octets += static_cast<std::uint32_t>(payloads[i].size());
    q.audio = sec.kind == MediaKind::Audio;
    if (h.marker) {
      q.frame_end = h.sequence;
      q.frame_first = first_sequence;
    }
    q.queued_at = m.now;
    if (sec.kind == MediaKind::Video) {
      sec.history.push_back({h.sequence, timestamp, h.marker, payload_type, std::move(payloads[i]), std::nullopt});
      if (sec.history.size() > kHistoryPackets) sec.history.pop_front();
    }
    m.pacer_bytes += q.packet.size();
    m.pacer.push_back(std::move(q));
  }
  if (!m.next_stats) m.next_stats = m.now + m.config.stats_interval;
  m.pump();
  return {};
}

std::uint64_t Session::bandwidth_estimate() const { return impl_->bwe.estimate(); }

Session::PacerState Session::pacer_state(Instant now) const {
  PacerState state;
  state.bytes = impl_->pacer_bytes;
  for (const auto& q : impl_->pacer)
    if (now > q.queued_at) state.oldest = std::max(state.oldest, now - q.queued_at);
  return state;
}

void Session::set_send_bitrate(double bits_per_second) {
  if (std::isfinite(bits_per_second) && bits_per_second > 0) impl_->send_bitrate = bits_per_second;
}

std::optional<Session::MediaStats> Session::media_stats(std::string_view mid) const {
  for (const auto& sec : impl_->sections)
    if (sec.mid == mid && !sec.application) return sec.stats;
  return std::nullopt;
}

}  // namespace vq::rtc
