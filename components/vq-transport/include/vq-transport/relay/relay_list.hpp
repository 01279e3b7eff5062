// The driver's relays: one per TURN server of the session's ICE server list,
// each with its TURN client and, over TCP or TLS, its stream thread. Runs on
// the driver thread only; the ways out (the UDP socket, stream threads) come in
// as ports so that the list can be driven on a virtual clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq-transport/relay/turn_client.hpp"
#include "vq-transport/relay/turn_stream.hpp"
#include "vq-transport/types.hpp"

namespace vq::transport {

// A change to the relayed candidates of the peers.
struct CandidateChange {
  enum class Kind : std::uint8_t { Add, Withdraw };
  Kind kind;
  SocketAddr relayed;
  bool operator==(const CandidateChange&) const = default;
};

struct RelayState {
  std::unique_ptr<StreamHandle> stream;
  std::string host;
  std::string username;
  std::string credential;
  SocketAddr server;
  RelayTransport transport = RelayTransport::udp;
  std::optional<TurnClient> client;
  std::optional<Instant> restart_at;
  std::uint64_t id = 0;
  // Counts the streams started for this relay; the events of an older stream
  // carry an older generation and are dropped.
  std::uint64_t generation = 0;
  bool removed = false;
};

struct RelayPorts {
  // One datagram on the transport's UDP socket; the outcome is ignored.
  std::function<void(const Bytes& bytes, const SocketAddr& destination)> send_datagram;
  // Starts the stream thread of a TCP or TLS relay; its messages and its end
  // are reported with this relay id and generation.
  std::function<std::unique_ptr<StreamHandle>(const SocketAddr& server, std::optional<TlsStreamSettings> tls,
                                              std::uint64_t relay_id, std::uint64_t generation)>
      start_stream;
  // The shared TLS client settings; without them TLS relays stay idle.
  std::shared_ptr<const TurnTlsConfig> tls;
  // A fresh key for a new TURN client's transaction ids.
  std::function<std::array<std::uint8_t, 16>()> new_id_key = TransactionIdGenerator::random_key;
};

// A datagram from a peer that came through a relay: hand it to the WebRTC
// stack as sent from `peer` to `relayed`.
struct RelayedDatagram {
  SocketAddr peer;
  SocketAddr relayed;
  Bytes bytes;
};

class RelayList {
 public:
  explicit RelayList(RelayPorts ports) : ports_(std::move(ports)) {}

  const std::vector<RelayState>& relays() const { return relays_; }

  // Stops the old stream and client and starts afresh (a stream thread for
  // TCP and TLS, then a TURN client that sends its Allocate).
  void start_relay(RelayState& relay, Instant now);

  // Per pass of the driver loop: restarts that are due, client timers and
  // events. Flushes. Returns the candidate changes.
  std::vector<CandidateChange> timer_step(Instant now);

  // A new resolved server list. Flushes. Returns the candidate changes.
  std::vector<CandidateChange> update(const std::vector<RelaySpec>& specs, Instant now);

  // A message of a relay's stream; a datagram from a peer when it carries one.
  // Flushes. Messages of a stopped stream (an older generation) are dropped.
  std::optional<RelayedDatagram> stream_data(std::uint64_t relay_id, std::uint64_t generation, ByteView bytes,
                                             Instant now);
  // The end of a relay's stream: its client goes, a restart is due 5 s later.
  std::vector<CandidateChange> stream_closed(std::uint64_t relay_id, std::uint64_t generation, Instant now);

  // True when the datagram's source is a UDP relay's server: the relay takes
  // it (and may give back a peer's datagram); otherwise it is for the stack.
  bool takes_datagram_from(const SocketAddr& source) const;
  std::optional<RelayedDatagram> udp_datagram(const SocketAddr& source, ByteView bytes, Instant now);

  // The local addresses changed: every relay starts again at once.
  std::vector<CandidateChange> restart_all(Instant now);

  // Sends what the clients queued and purges removed relays.
  void flush();

  // One datagram of a peer connection: through the relay whose relayed
  // address it is sent from, else directly from a host address (unless only
  // relays may be used), else dropped.
  enum class Route : std::uint8_t { relayed, direct, dropped };
  Route transmit(ByteView bytes, const SocketAddr& destination, const SocketAddr& source, Instant now,
                 bool relay_only, const std::vector<SocketAddr>& host_addresses);

  // The earliest restart or client timer.
  std::optional<Instant> next_timeout() const;

 private:
  RelayState* find(std::uint64_t relay_id);

  RelayPorts ports_;
  std::vector<RelayState> relays_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vq::transport
