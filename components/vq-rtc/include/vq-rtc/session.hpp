// One WebRTC session of the offering side, driven in poll style:
//
//   session.handle_receive(now, datagram);       // a datagram the session accepts()
//   while (true) {
//     auto out = session.poll_output();          // Datagram | Timeout | Event | Error
//     ...                                        // until a Timeout comes out
//   }
//   session.handle_timeout(now);                 // when the Timeout's instant is reached
//
// The session owns no socket, thread or clock: every datagram names its source and destination,
// and the owner passes the current instant in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vq-core/result.hpp"
#include "vq-rtc/candidate.hpp"
#include "vq-rtc/data_channel.hpp"
#include "vq-rtc/sdp.hpp"
#include "vq-rtc/types.hpp"

namespace vq::rtc {

enum class IceConnectionState { New, Checking, Connected, Disconnected, Failed, Closed };


struct SessionConfig {
  std::uint64_t initial_bitrate = 1'000'000;  // seed of the send-side bandwidth estimate, bit/s
  Duration stats_interval = std::chrono::milliseconds(500);
  // The playout delay asked of video receivers that take the playout-delay extension: none at
  // least, at most a little (both in 10 ms steps, up to 40.95 s).
  std::chrono::milliseconds playout_delay_min{0};
  std::chrono::milliseconds playout_delay_max{100};
  // Whether the pacer makes up, in further turns brought forward, for the time a late turn slept
  // while video waited (off: a late turn sends one burst, as after a pause).
  bool pacer_catch_up = true;
};

// ICE and DTLS are up and the peer's certificate matches the answer's fingerprint.
struct Connected {};
struct IceStateChanged {
  IceConnectionState state;
};
// The receiver asked for a key frame (PLI or FIR) on the media with this mid.
struct KeyFrameRequested {
  std::string mid;
};

// Send statistics of one media, every stats_interval while it sends.
struct MediaEgressStats {
  std::string mid;
  std::uint64_t bytes_sent = 0;    // RTP bytes of first transmissions, in total, as they left the pacer
  std::uint64_t bytes_resent = 0;  // RTP bytes of retransmissions, in total, as they left the pacer
  std::optional<double> loss_fraction;  // the receiver's last report, 0..1
  Instant at;
  std::optional<Instant> loss_sent_from;  // when the first packet that report covers was sent, if known
};
// A new send-side (transport-wide feedback) bandwidth estimate.
struct BandwidthEstimate {
  std::uint64_t bitrate = 0;
  // What the estimate came from, for development traces: the rate the receiver acknowledged, the
  // standing queue, the delay detector's state (0 normal, 1 over-use, 2 under-use), the loss of
  // the last second, and the delay- and loss-based parts.
  std::uint64_t acked = 0;
  double queue_ms = 0;
  int usage = 0;
  double loss = 0;
  std::uint64_t delay_based = 0, loss_based = 0;
};

using Event = std::variant<Connected, IceStateChanged, ChannelOpened, ChannelMessage, ChannelClosed,
                           ChannelBufferedAmountLow, KeyFrameRequested, MediaEgressStats, BandwidthEstimate>;

struct Timeout {
  Instant at;
};

using Output = std::variant<Datagram, Timeout, Event, Error>;

// An offer handed to the peer; the answer is applied against it.
struct Offer {
  std::string sdp;
  std::uint64_t version = 0;
};

struct DtlsFingerprint {
  std::string algorithm;  // "sha-256"
  Bytes bytes;
  friend bool operator==(const DtlsFingerprint&, const DtlsFingerprint&) = default;
};

class Session {
 public:
  static Result<std::unique_ptr<Session>, Error> create(const SessionConfig& config, Instant now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Negotiation. Media and channels added before an offer are part of it; media added later are
  // offered by the next create_offer (renegotiation keeps mids and the certificate).
  std::string add_media(MediaKind kind, const std::string& stream_id, const std::string& track_id);
  // Announces a data channel; its id arrives with ChannelOpened once the peer has it.
  Result<void, Error> add_channel(const ChannelConfig& config);
  // ICE restart with new credentials in the next offer; the local candidates are dropped (and
  // must be added again after the answer) when discard_candidates is set.
  void restart_ice(bool discard_candidates);
  // An offer when something is waiting to be negotiated, none otherwise.
  std::optional<Offer> create_offer();
  Result<void, Error> accept_answer(const Offer& offer, const SessionDescription& answer);

  // Candidates.
  std::optional<Candidate> add_local_candidate(const Candidate& candidate);
  void add_remote_candidate(const Candidate& candidate);

  // Driving.
  bool accepts(const Datagram& datagram) const;
  void handle_receive(Instant now, const Datagram& datagram);
  void handle_timeout(Instant now);
  Output poll_output();
  // Sends close_notify and stops; poll_output then yields the last datagrams.
  void disconnect();
  bool alive() const;

  // Data channels by the ids of ChannelOpened.
  Result<ChannelWrite, Error> channel_send(std::uint16_t id, bool binary, ByteView data);
  bool channel_is_open(std::uint16_t id) const;
  std::size_t channel_buffered_amount(std::uint16_t id) const;
  void set_channel_buffered_amount_low_threshold(std::uint16_t id, std::size_t bytes);
  void close_channel(std::uint16_t id);

  DtlsFingerprint local_fingerprint() const;
  // The peer's certificate as DTLS saw it (hashed with the answer's algorithm); none before.
  std::optional<DtlsFingerprint> remote_fingerprint() const;
  IceConnectionState ice_state() const;
  // The negotiated answer section of a media, if its answer was accepted.
  const MediaDescription* negotiated_media(std::string_view mid) const;

  // Media writer: packetizes one encoded frame (H.264 Annex-B access unit, AV1 temporal unit or
  // Opus packet) for the media with this mid and payload type, and queues it for the pacer.
  // rtp_time counts clock_rate ticks (it is cut to 32 bits); wallclock is the capture instant.
  Result<void, Error> write_media(std::string_view mid, std::uint8_t payload_type, Instant wallclock,
                                  std::uint64_t rtp_time, std::uint32_t clock_rate, ByteView frame);
  struct MediaStats {
    std::uint64_t packets_sent = 0;  // queued for sending
    std::uint64_t bytes_sent = 0;    // RTP bytes of first transmissions that left the pacer
    std::uint64_t bytes_resent = 0;  // RTP bytes that left the pacer again as retransmissions
    std::optional<double> loss_fraction;  // last report of the receiver, 0..1
    // When the first packet that report covers left the pacer (none when not known).
    std::optional<Instant> loss_sent_from;
    // Times a fall of the send rate dropped frames waiting in the pacer (and asked for a key frame).
    std::uint64_t sheds = 0;
  };
  std::optional<MediaStats> media_stats(std::string_view mid) const;

  // Send-side bandwidth estimation (always on): the latest estimate in bit/s, seeded with the
  // configured initial bitrate.
  std::uint64_t bandwidth_estimate() const;
  bool has_bandwidth_estimation() const { return true; }
  // The current send bitrate: the pacer releases media at this rate, however much it holds (a
  // turn that came late makes up for it). A fall to 60 % or less while the pacer holds, then or
  // within a second, more than a tenth of a second of the new rate drops the frames not yet begun
  // and asks for a key frame (a KeyFrameRequested event).
  void set_send_bitrate(double bits_per_second);
  // What waits in the pacer: its bytes and how long the longest-waiting packet has waited.
  struct PacerState {
    std::size_t bytes = 0;
    Duration oldest{};
  };
  PacerState pacer_state(Instant now) const;
  // The bytes of one media section (its repairs included) that wait in the pacer: what a new
  // frame of it waits behind.
  std::size_t waiting_bytes(std::string_view mid) const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::rtc
