// The driver of the transport: the one owner of the peers, their sessions, the candidates and the
// sending side of the UDP socket. `run` is the body of the thread "vq-transport"; tests drive the
// same object turn by turn on a virtual clock.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_pacing.hpp"
#include "loss_cap.hpp"
#include "sdp_text.hpp"
#include "vq-rtc/session.hpp"
#include "vq-transport/relay/relay_list.hpp"
#include "vq-transport/types.hpp"

namespace vq::transport {

inline bool is_loopback(const SocketAddr& a) { return a.ip[0] == 127; }
// A STUN message by its first bytes: a type below 0x400 and the magic cookie.
inline bool is_stun(ByteView b) {
  return b.size() >= 20 && b[0] <= 3 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

// The sending side of the transport's UDP socket.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // One send call; false when the system refused it. It never blocks: what the system has no
  // room for yet may be kept for a later flush.
  virtual bool send_to(ByteView bytes, const SocketAddr& destination) = 0;
  // Hands over what was kept; true when nothing waits any more.
  virtual bool flush() { return true; }
};

// Learns which local address the system would use towards a target; sends nothing.
using AddressProbe = std::function<std::vector<IpAddress>()>;

struct WindowSlot {
  std::optional<std::uint32_t> assigned;
  bool in_use = false;
  std::string mid;
  bool negotiated = false;
  std::optional<std::uint32_t> key_frame_sent_for;
};

struct PeerSession {
  std::unique_ptr<vq::rtc::Session> session;
  std::optional<vq::rtc::Offer> pending_offer;
  bool offer_discards_candidates = false;
  std::string screen_mid, sound_mid;
  std::array<WindowSlot, 2> windows;
  std::uint64_t window_count = 0;
  std::optional<std::string> remote_ufrag;
  std::optional<Instant> restart_pending;
  bool reannounce = false;
  std::optional<Commitment> commitment;

  bool connected = false;
  bool connected_once = false;
  bool key_frame_sent = false;
  Instant last_heard{};
  Instant connected_since{};
  std::optional<Instant> last_media_write;
  std::optional<Instant> last_key_frame_request;

  std::unordered_map<std::uint16_t, ChannelKind> channels;
  FileQueue files;
  std::shared_ptr<std::atomic<std::uint64_t>> files_backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool files_closed = false;

  PeerRates rates;
  std::uint64_t screen_bytes = 0, window_bytes = 0;
  VideoRateSample video_sample;
  std::optional<std::pair<SocketAddr, SocketAddr>> media_path;

  std::optional<std::uint16_t> channel_of(ChannelKind kind) const;
};

struct DriverSetup {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<DatagramSink> socket;
  std::uint16_t local_port = 0;
  Sender<TransportEvent> events;
  std::optional<Sender<InputInbox>> input_inbox;
  std::optional<Sender<ClipboardInbox>> clipboard_inbox;
  std::optional<Sender<FileInbox>> file_inbox;
  Sender<DriverInput> spare;
  std::shared_ptr<TransportStats> stats;
  std::vector<IpAddress> local_addresses;  // IPv4 only
  bool discovered = false;                 // rediscover every second when set
  AddressProbe probe;
  Duration relay_restart_after = std::chrono::hours(6);
  std::uint32_t initial_bitrate = 2'000'000;
  bool relay_only = false;
  // Starts the name resolution of ICE servers (its results come back as DriverInput).
  std::function<void(std::vector<IceServer>, Sender<DriverInput>)> resolve_ice_servers;
  // TLS client settings of TURN over TLS; without them TLS relays stay idle.
  std::shared_ptr<const TurnTlsConfig> turn_tls;
  // Starts a TURN stream thread; empty means the real "vq-transp-turn" thread, whose
  // messages and end come back as StreamData and StreamClosed.
  std::function<std::unique_ptr<StreamHandle>(const SocketAddr& server, std::optional<TlsStreamSettings> tls,
                                              std::uint64_t relay_id, std::uint64_t generation)>
      start_stream;
};

class Driver {
 public:
  explicit Driver(DriverSetup setup);
  ~Driver();

  // The loop of "vq-transport": until Shutdown or until every DriverInput sender is gone.
  void run(Receiver<DriverInput>& input);

  // One turn's timed work (steps before the wait); returns the turn's deadline.
  Instant timed_work();
  // Handles one input; false for Shutdown.
  bool handle_input(DriverInput input);
  // Advances every session to the current instant (the end of a turn).
  void advance_sessions();
  // Drops every peer without sending anything more (Shutdown).
  void drop_all_peers();

  // Read access for tests.
  const std::unordered_map<std::string, PeerSession>& peers() const { return peers_; }
  PeerSession* find_peer(const std::string& id);
  // The peers' ids now, for walks that may add or remove peers on the way.
  std::vector<std::string> peer_ids() const;
  const std::vector<vq::rtc::Candidate>& host_candidates() const { return host_candidates_; }
  const std::vector<vq::rtc::Candidate>& srflx_candidates() const { return srflx_candidates_; }
  std::optional<std::uint32_t> last_reported_target() const { return previous_target_; }

  void handle_command(TransportCommand command);
  void route_datagram(driver_input::Datagram datagram);
  void set_local_addresses(const std::vector<IpAddress>& addresses);
  void restart_peer(const std::string& id, bool discard_candidates, Instant now);
  void apply_loss_cap();

  // Relayed-candidate changes from the relays, in order; withdrawals restart every established
  // peer when `restart_established` is set.
  using CandidateChange = ::vq::transport::CandidateChange;
  void refresh_local_candidates(const std::vector<CandidateChange>& changes, bool restart_established);
  const std::vector<vq::rtc::Candidate>& relayed_candidates() const { return relayed_candidates_; }
  const RelayList& relays() const { return relays_; }

 private:
  Instant now() const { return clock_->now(); }
  void emit(TransportEvent event);
  void to_file_inbox(FileInbox item);
  void transmit_datagram(const vq::rtc::Datagram& d);
  // Offers a datagram to the peer sessions (the first that accepts it takes it).
  void deliver_to_sessions(vq::rtc::Datagram datagram, Instant received);
  void deliver_relayed(std::optional<RelayedDatagram> datagram, Instant received);
  RelayPorts relay_ports(DriverSetup& setup);

  // Peers.
  void add_peer(const std::string& id, std::optional<Commitment> commitment);
  void close_peer(const std::string& id, const std::string& reason);
  std::vector<vq::rtc::Candidate> gather_local_candidates() const;
  void open_window_channels(const std::string& id);
  void apply_answer(const std::string& id, const std::string& sdp);
  void remove_peer(const std::string& id);
  void restart_peers();
  bool screen_uses_av1(const PeerSession& peer) const;

  // Events.
  std::vector<Instant> handle_peer_events();
  void on_connected(const std::string& id);
  void on_reconnected(const std::string& id);
  void on_event(const std::string& id, vq::rtc::Event event);
  void on_channel_message(const std::string& id, PeerSession& peer, vq::rtc::ChannelMessage message);
  void update_peer_target(PeerSession& peer, double estimate, const rtc::BandwidthEstimate& detail);
  void trace_rates(const PeerSession& peer, double estimate, const rtc::BandwidthEstimate& detail);

  // Sends.
  void send_frame(const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& targets,
                  const SharedFrame& frame, bool audio, std::optional<std::uint32_t> window_id);
  void send_on(const std::string& id, ChannelKind kind, const Bytes& bytes);
  void broadcast(ChannelKind kind, const Bytes& bytes);
  void send_preview(const std::vector<std::string>& peers, const Bytes& bytes);
  std::optional<Instant> pace_files(PeerSession& peer, Instant now);

  // Addresses and STUN.
  std::vector<vq::rtc::Candidate> make_host_candidates(const std::vector<IpAddress>& addresses) const;
  void add_local_candidate(const vq::rtc::Candidate& candidate);
  void update_stun_servers(const std::vector<SocketAddr>& servers, Instant now);
  std::optional<Instant> stun_probe_timeouts(Instant now);
  bool stun_handle_response(const Bytes& bytes, const SocketAddr& source);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<DatagramSink> socket_;
  std::uint16_t local_port_;
  Sender<TransportEvent> events_;
  std::optional<Sender<InputInbox>> input_inbox_;
  std::optional<Sender<ClipboardInbox>> clipboard_inbox_;
  std::optional<Sender<FileInbox>> file_inbox_;
  Sender<DriverInput> spare_;
  std::shared_ptr<TransportStats> stats_;
  AddressProbe probe_;
  std::function<void(std::vector<IceServer>, Sender<DriverInput>)> resolve_ice_servers_;
  Duration relay_restart_after_;
  std::uint32_t initial_bitrate_;
  bool relay_only_;
  // Read once: the benchmark compares the rules by starting the program with each.
  FileRateRule file_rate_rule_ = file_rate_rule_from_environment();
  Instant media_clock_base_;
  std::optional<Bytes> last_cursor_;

  std::unordered_map<std::string, PeerSession> peers_;
  std::vector<IpAddress> local_addresses_;
  std::vector<vq::rtc::Candidate> host_candidates_;
  std::vector<vq::rtc::Candidate> srflx_candidates_;
  std::vector<vq::rtc::Candidate> relayed_candidates_;
  std::vector<SocketAddr> stun_servers_;
  struct StunProbe {
    Instant next_at{};
    SocketAddr server;
    int attempts = 0;
    TransactionId transaction{};
  };
  std::vector<StunProbe> stun_probes_;
  std::optional<Instant> last_discovery_;
  std::optional<std::uint32_t> previous_target_;
  // How late the loop woke after its timed waits since the last rate trace line (development).
  struct WakeLateness {
    Duration most{};
    Duration sum{};
    std::uint32_t count = 0;
  } wake_late_;
  TransactionIdGenerator transaction_ids_{TransactionIdGenerator::random_key()};
  // One relay per TURN server; after the socket, the peers and the senders it uses.
  RelayList relays_;
};

}  // namespace vq::transport
