// The session's inner state, shared by its parts: negotiation and the transports (session.cpp),
// media and the pacer (session_media.cpp), repairs of lost packets (session_repair.cpp) and the
// receiver's reports (session_feedback.cpp).
#pragma once

#include <openssl/rand.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bandwidth_estimator.hpp"
#include "dtls.hpp"
#include "ice_agent.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"
#include "sctp_association.hpp"
#include "srtp_context.hpp"
#include "vq-rtc/session.hpp"

namespace vq::rtc {

inline std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

inline std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

inline std::string random_token(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(kAlphabet[random_u32() % 62]);
  return s;
}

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
      std::optional<Instant> sent_at;   // when it first left the pacer
      std::uint8_t answers_lost = 0;    // answers the transport feedback showed lost
    };
    std::deque<Sent> history;
    // The receiver's last report reached this sequence number: its next report covers the packets
    // after it.
    std::optional<std::uint16_t> reported_highest;
    // The first packet of the newest key frame: the receiver needs nothing from before it.
    std::optional<std::uint16_t> key_from;
    // The RTP timestamp of the newest media packet that left the pacer: its frame has begun.
    std::optional<std::uint32_t> last_sent_timestamp;
    // Frames were dropped after a fall: until a key frame (or this time), later frames go too.
    std::optional<Instant> shed_until_key;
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
    // A retransmission: the sequence number of the packet it carries; whether it answers a NACK.
    std::optional<std::uint16_t> rtx_of{};
    bool answer = false;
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
  bool closed_in_order = false;  // the peer closed the session in order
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
  double pacer_burst = 0;   // bytes the next burst may carry
  std::optional<Instant> pacer_time;
  bool pacer_waiting = false;  // video was left waiting for budget at the last turn
  std::optional<Instant> next_turn;  // of the pacer, while it holds packets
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

  // session.cpp
  void pump();
  void on_dtls_connected();
  // The peer closed in order: the channels are reported closed and the session ends without an error.
  void close_in_order();
  // Starts the association once DTLS is up and an answer has accepted the application media.
  void start_sctp();
  std::string render_offer();

  // session_media.cpp
  void send_media();
  std::vector<HeaderExtension> extensions_for(const Section& sec, std::optional<std::size_t>& twcc_index) const;
  // Queues a retransmission; the bytes queued (0 when the packet is no longer held).
  std::size_t queue_rtx(Section& sec, std::size_t index, std::uint16_t sequence);
  // The packet with this sequence number in the history, if it is still there.
  static Section::Sent* sent_packet(Section& sec, std::uint16_t sequence);
  void note_loss_report(Section& sec, const rtcp::ReportBlock& block);
  // A key frame of this section starts at this sequence number.
  void start_key_frame(std::size_t index, std::uint16_t first);
  // Drops the video packets waiting in the pacer of the sections marked, but for the rest of a
  // frame partly sent unless `begun_too`; the sequence numbers of first transmissions dropped are
  // given again. Which sections lost any.
  std::vector<bool> drop_waiting_video(const std::vector<bool>& which, bool begun_too);
  // After a fall of the send rate: drops the video frames not yet begun when the pacer holds much
  // more than the new rate sends soon, and asks for a key frame.
  void shed_after_fall();
  std::optional<Instant> fell_at;  // the send rate last fell far, and nothing was dropped since
  std::optional<Instant> last_fall;  // the send rate last fell far
  // Sequence number a comes before b (modulo 2^16).
  static bool before(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0; }

  // session_repair.cpp
  // The last packet of a frame (sequence numbers first..last) has just gone out.
  void note_frame_sent(std::size_t index, std::uint16_t first, std::uint16_t last);
  void probe_tails();
  void note_tail_feedback(const rtcp::TransportFeedback& feedback);
  Duration repair_interval() const;
  bool has_transport_feedback(const Section& sec) const;
  void answer_nack(std::size_t index, std::uint16_t sequence);
  // The packet was sent before the newest key frame began: the receiver needs it no more.
  static bool before_key_frame(Section& sec, std::uint16_t sequence);
  // Answers to NACKs on their way: (transport-wide number, section, sequence number carried).
  struct AnswerSent {
    std::uint16_t transport;
    std::size_t section;
    std::uint16_t sequence;
  };
  std::deque<AnswerSent> answers_sent;
  // Queues an answer to a NACK within the answers' share of the rate; false when there is no room.
  bool send_answer(std::size_t index, Section::Sent& sent);
  // Transport feedback that shows answers lost: they go again, or a key frame is asked for.
  void note_answer_feedback(const rtcp::TransportFeedback& feedback);
  std::optional<Instant> repair_key_asked;
  std::deque<std::pair<Instant, std::size_t>> nack_answers;  // (when, bytes) of the last second

  // session_feedback.cpp
  void handle_rtcp(Bytes packet);
  void note_round_trip(const rtcp::ReportBlock& block);
  void send_reports();
  void send_stats();
};

}  // namespace vq::rtc
