// The transport's own TURN client (RFC 8656 over RFC 8489 framing), driven in
// poll style on the driver thread. It never touches a socket: what it sends
// goes to `outgoing` for the relay flush, what it learns goes to `events`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vq-rtc/types.hpp"

namespace vq::transport {

using rtc::ByteView;
using rtc::Bytes;
using rtc::Instant;
using rtc::SocketAddr;

using TransactionId = std::array<std::uint8_t, 12>;

// Transaction ids from SipHash-1-3 over a counter, under a key of its own.
class TransactionIdGenerator {
 public:
  explicit TransactionIdGenerator(const std::array<std::uint8_t, 16>& key) : key_(key) {}
  // A key from the system random source, different for every generator.
  static std::array<std::uint8_t, 16> random_key();
  TransactionId next();

 private:
  std::array<std::uint8_t, 16> key_;
  std::uint64_t counter_ = 0;
};

inline TransactionId next_transaction_id(TransactionIdGenerator& generator) { return generator.next(); }

// SipHash-1-3 of the eight little-endian bytes of value.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::uint64_t value);

namespace turn {
inline constexpr std::uint16_t kAllocateRequest = 0x0003;
inline constexpr std::uint16_t kRefreshRequest = 0x0004;
inline constexpr std::uint16_t kChannelBindRequest = 0x0009;
inline constexpr std::uint16_t kSendIndication = 0x0016;
inline constexpr std::uint16_t kDataIndication = 0x0017;

inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;

inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x4FFF;
}  // namespace turn

struct TurnAttribute {
  std::uint16_t type = 0;
  Bytes value;
};

// A STUN message: header, the attributes in order (each padded to 4 bytes with
// zeros), and MESSAGE-INTEGRITY (HMAC-SHA1) when a key is given.
Bytes build_stun_message(std::uint16_t type, const TransactionId& id,
                         const std::vector<TurnAttribute>& attributes,
                         const std::optional<std::string>& key);
// An attribute value holding an address XOR-ed as RFC 8489 prescribes.
Bytes encode_xor_address(const SocketAddr& address, const TransactionId& id);
// The address of an XOR-PEER-ADDRESS or XOR-RELAYED-ADDRESS value. The
// transport relays over IPv4 only, so an IPv6 value gives no address.
std::optional<SocketAddr> decode_xor_address(ByteView value, const TransactionId& id);
// MD5 of "username:realm:password", the HMAC-SHA1 key of long-term credentials.
std::string long_term_key(std::string_view username, std::string_view realm, std::string_view password);

enum class RelayTransport : std::uint8_t { udp = 0, tcp = 1, tls = 2 };

struct RelayAllocated {
  SocketAddr relayed;
};
struct RelayFailed {
  std::string reason;  // "allocation refused", "refresh refused" or "no relayed address"
};
using RelayEvent = std::variant<RelayAllocated, RelayFailed>;

struct TurnAllocate {};
struct TurnRefresh {
  bool release = false;  // true asks for LIFETIME 0: the allocation is given back
};
struct TurnChannelBind {
  SocketAddr peer;
};
using TurnRequest = std::variant<TurnChannelBind, TurnAllocate, TurnRefresh>;

struct TurnTransaction {
  Bytes message;  // the exact bytes sent, kept for retransmission
  Instant deadline;
  TurnRequest request;
  std::uint32_t attempts = 1;
  bool with_integrity = false;
  std::uint8_t stale_nonce_retries = 0;
};

struct TurnChannel {
  SocketAddr peer;
  Instant refresh_at;
  Instant last_used;
  std::uint16_t channel = 0;
  bool bound = false;
  bool refresh_pending = false;
};

// A channel number the client gave up for a peer. The server may keep the old
// binding for up to ten minutes and refuses to bind that peer to another number,
// or that number to another peer, meanwhile; so the number stays set aside for
// the peer until `until`.
struct RetiredChannel {
  std::uint16_t channel = 0;
  Instant until;
};

struct Allocating {};
struct Allocated {
  Instant refresh_at;
};
struct AllocationFailed {};
using AllocationState = std::variant<Allocating, Allocated, AllocationFailed>;

struct SocketAddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const {
    return std::pair(a.ip_u32(), a.port) < std::pair(b.ip_u32(), b.port);
  }
};

struct TurnClient {
  TurnClient(std::string username, std::string password, SocketAddr server, bool stream,
             const std::array<std::uint8_t, 16>& id_key);

  std::string username;
  std::string password;
  std::deque<Bytes> outgoing;
  std::deque<RelayEvent> events;
  std::optional<std::string> realm;
  std::string nonce;
  std::string key;  // the long-term key once the realm is known
  std::optional<SocketAddr> relayed;
  AllocationState allocation = Allocating{};
  SocketAddr server;
  std::map<TransactionId, TurnTransaction> transactions;
  std::map<SocketAddr, TurnChannel, SocketAddrLess> channels;
  std::map<std::uint16_t, SocketAddr> channel_peers;
  std::map<SocketAddr, RetiredChannel, SocketAddrLess> retired_channels;
  TransactionIdGenerator ids;
  std::uint16_t next_channel = turn::kFirstChannel;
  bool stream = false;

  bool is_allocated() const { return std::holds_alternative<Allocated>(allocation); }
  bool is_failed() const { return std::holds_alternative<AllocationFailed>(allocation); }
};

// A new client with its Allocate already queued.
TurnClient create_turn_client(std::string username, std::string password, SocketAddr server,
                              RelayTransport transport, const std::array<std::uint8_t, 16>& id_key,
                              Instant now);

void turn_start_transaction(TurnClient& client, const TurnRequest& request, Instant now,
                            std::uint8_t stale_nonce_retries);
// Relays one datagram of the WebRTC stack from the relayed address to peer.
void turn_send(TurnClient& client, const SocketAddr& peer, ByteView payload, Instant now);
// One message from the server; a datagram from a peer when it carries one.
std::optional<std::pair<SocketAddr, Bytes>> turn_handle_message(TurnClient& client, ByteView bytes,
                                                                Instant now);
void turn_handle_timeouts(TurnClient& client, Instant now);
std::optional<Instant> turn_next_timeout(const TurnClient& client);
void turn_fail(TurnClient& client, std::string reason);
void turn_drop_channel(TurnClient& client, const SocketAddr& peer, Instant now);

}  // namespace vq::transport
