/*
 * The client side of TURN as plain functions on a TurnClient, without any input or output of its
 * own. Requests are built by turn_start_transaction, which queues them in outgoing and keeps a
 * copy in transactions until an answer or a timeout settles them. turn_handle_message takes what
 * the server sent, returning peer data to the caller and using answers to move the allocation and
 * the channels forward. turn_handle_timeouts resends, gives up and refreshes, and has to be called
 * as time passes. Success and failure of the allocation reach the owner through the events queue.
 */
#include "vq-transport/relay/turn_client.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vq-rtc/bytes.hpp"
#include "vq-rtc/stun.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr auto kUdpFirstDeadline = 500ms;
// A stream resends by itself, so a request is written once and given this one wait.
constexpr auto kStreamDeadline = 10s;
// Binding a channel also renews the server's permission for the peer, which lasts 300 s, so the
// refresh has to come before that and not merely before the binding's own 600 s.
constexpr auto kChannelRefresh = 240s;
constexpr auto kChannelIdle = 300s;
// How long the server may keep a number tied to a peer after the last bind; a dropped number is
// set aside for this long.
constexpr auto kChannelBindingLifetime = 600s;
constexpr std::uint32_t kUdpAttempts = 4;
constexpr std::uint8_t kStaleNonceRetries = 3;

using rtc::rd16;
using rtc::rd32;
using rtc::wr16;
// Big-endian, as STUN fields are sent.
Bytes u32_value(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes text_value(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The attributes of a received message, the first of each type, with the
// offset of its header.
struct ReceivedAttribute {
  std::uint16_t type;
  // A view into the received bytes, valid only as long as they are.
  ByteView value;
  std::size_t offset;
};

// Owns no payload: raw and the attribute values point into the buffer given to walk_stun.
struct Received {
  std::uint16_t type = 0;
  TransactionId id{};
  std::vector<ReceivedAttribute> attributes;
  ByteView raw;

  const ReceivedAttribute* find(std::uint16_t t) const {
    for (const auto& a : attributes)
      if (a.type == t) return &a;
    return nullptr;
  }
};

// Walks a STUN message; nothing when it is not one or an attribute overruns.
std::optional<Received> walk_stun(ByteView bytes) {
  // A STUN header has 20 bytes and its two top bits are zero, hence a first byte of at most 3; the
  // cookie sits at offset 4.
  if (bytes.size() < 20 || bytes[0] > 3 || rd32(bytes.data() + 4) != kMagicCookie) return std::nullopt;
  const std::size_t length = rd16(bytes.data() + 2);
  if (bytes.size() < 20 + length) return std::nullopt;
  Received msg;
  msg.type = rd16(bytes.data());
  std::copy_n(bytes.data() + 8, 12, msg.id.begin());
  // Bytes after the stated length are tolerated but cut off here.
  msg.raw = bytes.first(20 + length);
  std::size_t pos = 20;
  const std::size_t end = 20 + length;
  // pos never exceeds end at this point, because the loop breaks otherwise; the unsigned
  // subtraction therefore cannot wrap.
  while (end - pos >= 4) {
    const std::uint16_t type = rd16(bytes.data() + pos);
    const std::size_t len = rd16(bytes.data() + pos + 2);
    if (len > end - pos - 4) return std::nullopt;
    if (msg.find(type) == nullptr) msg.attributes.push_back({type, bytes.subspan(pos + 4, len), pos});
    // Values are padded to four bytes: a length of 5 advances by 4 + 8 = 12. If the padding of the
    // last attribute is missing, pos passes end and the loop stops without an error.
    pos += 4 + ((len + 3) & ~std::size_t{3});
    if (pos > end) break;
  }
  return msg;
}

// The HMAC covers the message up to the integrity attribute, with the header's length field
// counted as if the message ended right after that attribute. Anything that follows it is not
// covered.
bool check_integrity(const Received& msg, const std::string& key) {
  const auto* mi = msg.find(turn::kMessageIntegrity);
  if (mi == nullptr || mi->value.size() != 20) return false;
  Bytes covered(msg.raw.begin(), msg.raw.begin() + static_cast<std::ptrdiff_t>(mi->offset));
  // The attribute takes 24 bytes, 4 of header and 20 of digest, and the 20-byte message header
  // does not count. With the attribute at offset 60 the length is 60 - 20 + 24 = 64.
  const std::size_t length = mi->offset - 20 + 24;
  covered[2] = static_cast<std::uint8_t>(length >> 8);
  covered[3] = static_cast<std::uint8_t>(length);
  std::uint8_t digest[20];
  unsigned int digest_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered.data(), covered.size(), digest,
       &digest_len);
  // CRYPTO_memcmp takes the same time wherever the digests differ.
  return digest_len == 20 && CRYPTO_memcmp(digest, mi->value.data(), 20) == 0;
}

// max(L - 60, 30) seconds from the first LIFETIME; 540 s without one.
std::chrono::seconds refresh_interval(const Received& msg) {
  const auto* lifetime = msg.find(turn::kLifetime);
  if (lifetime == nullptr || lifetime->value.size() < 4) return 540s;
  const std::uint32_t l = rd32(lifetime->value.data());
  // Guards the unsigned subtraction. A lifetime of 600 gives 540 s, while 70 gives 10 and is
  // raised to 30 s.
  const std::uint32_t less = l < 60 ? 0 : l - 60;
  return std::chrono::seconds(std::max<std::uint32_t>(less, 30));
}

// The request decides how far the damage goes: a lost Allocate or Refresh fails the whole client,
// a lost release is ignored, and a lost bind costs only that peer's channel.
void give_up(TurnClient& client, const TurnRequest& request, Instant now) {
  if (std::holds_alternative<TurnAllocate>(request)) {
    turn_fail(client, "allocation refused");
  } else if (const auto* refresh = std::get_if<TurnRefresh>(&request)) {
    if (!refresh->release) turn_fail(client, "refresh refused");
  } else {
    turn_drop_channel(client, std::get<TurnChannelBind>(request).peer, now);
  }
}

// A number set aside for the same peer does not count, since the server accepts that pair again.
bool retired_for_another(const TurnClient& client, std::uint16_t channel, const SocketAddr& peer, Instant now) {
  for (const auto& [owner, retired] : client.retired_channels) {
    if (retired.channel == channel && retired.until > now && !(owner == peer)) return true;
  }
  return false;
}

// The peer's previous number while the server may still hold it, else the next
// free one: 0x4000 ... 0x4FFF, then round again, skipping numbers in use or set
// aside for other peers.
std::optional<std::uint16_t> choose_channel(TurnClient& client, const SocketAddr& peer, Instant now) {
  if (auto it = client.retired_channels.find(peer); it != client.retired_channels.end()) {
    const std::uint16_t previous = it->second.channel;
    const bool live = it->second.until > now;
    // Erased in either case: the number is taken up again now or is no longer held for this peer.
    client.retired_channels.erase(it);
    if (live && !client.channel_peers.contains(previous)) return previous;
  }
  // There are 4096 numbers in the range, so this is one full round; none means that each is in use
  // or set aside.
  for (int tries = 0; tries < 4096; ++tries) {
    const std::uint16_t candidate = client.next_channel;
    client.next_channel = candidate == turn::kLastChannel ? turn::kFirstChannel
                                                          : static_cast<std::uint16_t>(candidate + 1);
    if (!client.channel_peers.contains(candidate) && !retired_for_another(client, candidate, peer, now)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The transaction is already out of the map here. Each kind of request sets its own next refresh.
void success_response(TurnClient& client, const TurnRequest& request, const Received& msg, Instant now) {
  if (std::holds_alternative<TurnAllocate>(request)) {
    const auto* attr = msg.find(turn::kXorRelayedAddress);
    std::optional<SocketAddr> relayed;
    if (attr != nullptr) relayed = decode_xor_address(attr->value, msg.id);
    if (!relayed) {
      turn_fail(client, "no relayed address");
      return;
    }
    client.relayed = relayed;
    client.allocation = Allocated{now + refresh_interval(msg)};
    client.events.push_back(RelayAllocated{*relayed});
  } else if (const auto* refresh = std::get_if<TurnRefresh>(&request)) {
    // The owner has already let this allocation go, so the answer changes nothing.
    if (refresh->release) return;
    if (auto* allocated = std::get_if<Allocated>(&client.allocation)) {
      allocated->refresh_at = now + refresh_interval(msg);
    }
  } else {
    const auto& peer = std::get<TurnChannelBind>(request).peer;
    auto it = client.channels.find(peer);
    // The channel may have been dropped while its bind was under way.
    if (it == client.channels.end()) return;
    // From now on turn_send uses the short channel framing for this peer.
    it->second.bound = true;
    it->second.refresh_pending = false;
    it->second.refresh_at = now + kChannelRefresh;
  }
}

void error_response(TurnClient& client, const TurnTransaction& transaction, const Received& msg, Instant now) {
  int code = 0;
  if (const auto* error = msg.find(turn::kErrorCode); error != nullptr && error->value.size() >= 4) {
    // The class is in the low three bits of the third byte and the rest in the fourth: 4 and 38
    // give 438. Without the attribute the code stays 0 and the request is given up.
    code = (error->value[2] & 7) * 100 + error->value[3];
  }
  const auto* realm = msg.find(turn::kRealm);
  const auto* nonce = msg.find(turn::kNonce);
  // Only for a request that went out unsigned. A 401 to a signed one means that the credentials
  // were refused, and repeating it would loop.
  if (code == 401 && realm != nullptr && nonce != nullptr && !transaction.with_integrity) {
    client.realm = std::string(realm->value.begin(), realm->value.end());
    client.nonce = std::string(nonce->value.begin(), nonce->value.end());
    client.key = long_term_key(client.username, *client.realm, client.password);
    turn_start_transaction(client, transaction.request, now, 0);
    return;
  }
  // The server has replaced its nonce, so the same request goes out again with the new one. The
  // count travels with the transaction, so after three such repeats the next 438 gives the request
  // up.
  if (code == 438 && nonce != nullptr && transaction.stale_nonce_retries < kStaleNonceRetries) {
    if (client.realm) client.nonce = std::string(nonce->value.begin(), nonce->value.end());
    turn_start_transaction(client, transaction.request, now,
                           static_cast<std::uint8_t>(transaction.stale_nonce_retries + 1));
    return;
  }
  give_up(client, transaction.request, now);
}

}  // namespace

// SipHash with one compression round and three finalisation rounds. The value goes in and the
// result comes out in little-endian order, so the hash does not depend on the machine.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::uint64_t value) {
  std::uint8_t input[8];
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::uint8_t out[8] = {};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::size_t out_len = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, input, sizeof input) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return 0;
  std::uint64_t result = 0;
  for (int i = 7; i >= 0; --i) result = (result << 8) | out[i];
  return result;
}

std::array<std::uint8_t, 16> TransactionIdGenerator::random_key() {
  std::array<std::uint8_t, 16> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // Without a random source ids would repeat across clients; fail loudly.
    std::abort();
  }
  return key;
}

// Each id uses two counter values: the first id hashes 1 and 2, the next 3 and 4. All 8 bytes of
// the first hash and the low 4 of the second make up the 12 bytes.
TransactionId TransactionIdGenerator::next() {
  TransactionId id{};
  const std::uint64_t first = siphash13(key_, counter_ + 1);
  const std::uint64_t second = siphash13(key_, counter_ + 2);
  counter_ += 2;
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first >> (8 * i));
  for (int i = 0; i < 4; ++i) id[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(second >> (8 * i));
  return id;
}

Bytes build_stun_message(std::uint16_t type, const TransactionId& id, const std::vector<TurnAttribute>& attributes,
                         const std::optional<std::string>& key) {
  rtc::stun::Message message;
  message.type = type;
  message.transaction = id;
  for (const auto& attribute : attributes) message.add(attribute.type, attribute.value);
  if (key) return rtc::stun::encode(message, std::string_view(*key), false);
  return rtc::stun::encode(message, std::nullopt, false);
}

// The IPv4 form: a zero byte, family 1, then port and address masked with the cookie. Port 3478 is
// 0x0D96, and with 0x2112 it becomes 0x2C84. The transaction id would matter only for IPv6.
Bytes encode_xor_address(const SocketAddr& address, const TransactionId&) {
  Bytes value = {0x00, 0x01};
  wr16(value, static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
  const std::uint32_t ip = address.ip_u32() ^ kMagicCookie;
  const Bytes ip_bytes = u32_value(ip);
  value.insert(value.end(), ip_bytes.begin(), ip_bytes.end());
  return value;
}

std::optional<SocketAddr> decode_xor_address(ByteView value, const TransactionId&) {
  // Any family but IPv4 is refused. Masking twice restores the value, so the steps below mirror
  // encode_xor_address.
  if (value.size() < 8 || value[1] != 0x01) return std::nullopt;
  SocketAddr address;
  address.port = static_cast<std::uint16_t>(rd16(value.data() + 2) ^ (kMagicCookie >> 16));
  const std::uint32_t ip = rd32(value.data() + 4) ^ kMagicCookie;
  address.ip = {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
  return address;
}

std::string long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  return rtc::stun::long_term_key(username, realm, password);
}

TurnClient::TurnClient(std::string user, std::string pass, SocketAddr server_address, bool over_stream,
                       const std::array<std::uint8_t, 16>& id_key)
    : username(std::move(user)),
      password(std::move(pass)),
      server(server_address),
      ids(id_key),
      stream(over_stream) {}

// The client comes back with its first Allocate request in outgoing; nothing happens until the
// owner sends it. TCP and TLS both count as a stream.
TurnClient create_turn_client(std::string username, std::string password, SocketAddr server,
                              RelayTransport transport, const std::array<std::uint8_t, 16>& id_key,
                              Instant now) {
  TurnClient client(std::move(username), std::move(password), server, transport != RelayTransport::udp, id_key);
  turn_start_transaction(client, TurnAllocate{}, now, 0);
  return client;
}

// Each call takes a new transaction id, also when it repeats a request after an error answer.
// Resending after a timeout does not come through here and keeps the id.
void turn_start_transaction(TurnClient& client, const TurnRequest& request, Instant now,
                            std::uint8_t stale_nonce_retries) {
  const TransactionId id = next_transaction_id(client.ids);
  std::uint16_t type = 0;
  std::vector<TurnAttribute> attributes;
  if (std::holds_alternative<TurnAllocate>(request)) {
    type = turn::kAllocateRequest;
    // 0x11 is 17, the protocol number of UDP: the relay talks UDP to the peers whatever carries
    // this connection.
    attributes.push_back({turn::kRequestedTransport, {0x11, 0x00, 0x00, 0x00}});
  } else if (const auto* refresh = std::get_if<TurnRefresh>(&request)) {
    type = turn::kRefreshRequest;
    // A lifetime of zero tells the server to delete the allocation.
    attributes.push_back({turn::kLifetime, u32_value(refresh->release ? 0 : 600)});
  } else {
    const auto& peer = std::get<TurnChannelBind>(request).peer;
    type = turn::kChannelBindRequest;
    const auto it = client.channels.find(peer);
    // The channel has to be entered in client.channels before its bind is started, because its
    // number is read from there.
    const std::uint16_t channel = it == client.channels.end() ? 0 : it->second.channel;
    // The number fills the upper two bytes and the rest is zero: 0x4001 is sent as 40 01 00 00.
    attributes.push_back({turn::kChannelNumber, u32_value(std::uint32_t{channel} << 16)});
    attributes.push_back({turn::kXorPeerAddress, encode_xor_address(peer, id)});
  }
  std::optional<std::string> key;
  // Before the first 401 there is no realm, so the opening Allocate goes out unsigned and the
  // server's answer supplies realm and nonce.
  if (client.realm) {
    attributes.push_back({turn::kUsername, text_value(client.username)});
    attributes.push_back({turn::kRealm, text_value(*client.realm)});
    attributes.push_back({turn::kNonce, text_value(client.nonce)});
    key = client.key;
  }
  Bytes message = build_stun_message(type, id, attributes, key);
  client.outgoing.push_back(message);
  // The encoded message is kept so that a resend is identical, and whether it was signed is kept
  // to judge the answer by.
  client.transactions[id] = TurnTransaction{std::move(message),
                                            now + (client.stream ? std::chrono::duration_cast<rtc::Duration>(kStreamDeadline)
                                                                 : std::chrono::duration_cast<rtc::Duration>(kUdpFirstDeadline)),
                                            request,
                                            1,
                                            client.realm.has_value(),
                                            stale_nonce_retries};
}

// The first packet to a peer opens a channel. Until the server confirms it, payloads go as Send
// indications, so nothing waits for the bind. Without an allocation, or when no channel can be
// had, the payload is dropped.
void turn_send(TurnClient& client, const SocketAddr& peer, ByteView payload, Instant now) {
  if (!client.is_allocated()) return;
  auto it = client.channels.find(peer);
  if (it == client.channels.end()) {
    if (client.channels.size() >= turn::kMaxChannels) return;
    const std::optional<std::uint16_t> chosen = choose_channel(client, peer, now);
    if (!chosen) return;
    // Both maps must always agree: channels finds the number for sending, and channel_peers finds
    // the peer for a received number.
    it = client.channels.emplace(peer, TurnChannel{peer, now, now, *chosen, false, true}).first;
    client.channel_peers.emplace(*chosen, peer);
    turn_start_transaction(client, TurnChannelBind{peer}, now, 0);
  }
  TurnChannel& channel = it->second;
  // Only sending counts as use; data from the peer does not keep the channel from going idle.
  channel.last_used = now;
  if (channel.bound) {
    Bytes data;
    data.reserve(4 + payload.size() + 3);
    wr16(data, channel.channel);
    wr16(data, static_cast<std::uint16_t>(payload.size()));
    data.insert(data.end(), payload.begin(), payload.end());
    // On a stream the next message must start at a multiple of four. A payload of 5 bytes makes 9
    // with the header and is padded to 12, while the length field still says 5.
    if (client.stream) {
      while (data.size() % 4 != 0) data.push_back(0);
    }
    client.outgoing.push_back(std::move(data));
    return;
  }
  // An indication gets no answer, so it has an id but no entry in transactions.
  const TransactionId id = next_transaction_id(client.ids);
  client.outgoing.push_back(build_stun_message(
      turn::kSendIndication, id,
      {{turn::kXorPeerAddress, encode_xor_address(peer, id)}, {turn::kData, Bytes(payload.begin(), payload.end())}},
      std::nullopt));
}

// Returns a peer's payload with its address. Everything else is used up here or ignored and gives
// none, so the caller should look at outgoing and events afterwards.
std::optional<std::pair<SocketAddr, Bytes>> turn_handle_message(TurnClient& client, ByteView bytes, Instant now) {
  if (bytes.size() < 2) return std::nullopt;
  // The first byte separates the two framings: channel numbers begin with 0x40 to 0x4F, STUN
  // messages with 0 to 3.
  if (bytes[0] >= 0x40 && bytes[0] <= 0x4F) {
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t length = rd16(bytes.data() + 2);
    // Longer input is accepted, as padding may follow the payload.
    if (bytes.size() < length + 4) return std::nullopt;
    const auto peer = client.channel_peers.find(rd16(bytes.data()));
    if (peer == client.channel_peers.end()) return std::nullopt;
    return std::pair(peer->second, Bytes(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(length)));
  }
  const auto msg = walk_stun(bytes);
  if (!msg) return std::nullopt;

  if (msg->type == turn::kDataIndication) {
    const auto* peer_attr = msg->find(turn::kXorPeerAddress);
    const auto* data = msg->find(turn::kData);
    if (peer_attr == nullptr || data == nullptr) return std::nullopt;
    const auto peer = decode_xor_address(peer_attr->value, msg->id);
    // A channel is created only by sending, so data is taken only from peers that this side has
    // already written to.
    if (!peer || !client.channels.contains(*peer)) return std::nullopt;
    return std::pair(*peer, Bytes(data->value.begin(), data->value.end()));
  }

  // Bit 0x0100 marks a response; requests and other indications from the server are ignored.
  if ((msg->type & 0x0100) == 0 || client.transactions.empty()) return std::nullopt;
  const auto it = client.transactions.find(msg->id);
  if (it == client.transactions.end()) return std::nullopt;
  // Bit 0x0010 tells the two responses apart: an Allocate is answered with 0x0103 on success and
  // 0x0113 on error.
  const bool success = (msg->type & 0x0110) == 0x0100;
  if (success && it->second.with_integrity && (!client.realm || !check_integrity(*msg, client.key))) {
    return std::nullopt;  // the transaction runs on to its deadline
  }
  // Taken out of the map before it is handled, because the handlers may start a new transaction
  // and so change the map.
  TurnTransaction transaction = std::move(it->second);
  client.transactions.erase(it);
  if (success) {
    success_response(client, transaction.request, *msg, now);
  } else {
    error_response(client, transaction, *msg, now);
  }
  return std::nullopt;
}

// The order matters: settling requests first may fail the client, which then has no refresh to
// send, and idle channels are dropped before the refresh pass so that none of them is renewed.
void turn_handle_timeouts(TurnClient& client, Instant now) {
  // Ids are collected first, since giving up erases entries and would upset a walk over the map.
  std::vector<TransactionId> expired;
  for (const auto& [id, transaction] : client.transactions) {
    if (transaction.deadline <= now) expired.push_back(id);
  }
  for (const auto& id : expired) {
    auto it = client.transactions.find(id);
    if (it == client.transactions.end()) continue;
    TurnTransaction& transaction = it->second;
    if (client.stream || transaction.attempts >= kUdpAttempts) {
      // Copied, because erasing the entry destroys the original that give_up still needs.
      const TurnRequest request = transaction.request;
      client.transactions.erase(it);
      give_up(client, request, now);
      continue;
    }
    client.outgoing.push_back(transaction.message);
    // The wait doubles each time: sent at 0, again at 0.5, 1.5 and 3.5 s, and given up at 7.5 s.
    transaction.deadline = now + std::chrono::duration_cast<rtc::Duration>(kUdpFirstDeadline) * (1u << transaction.attempts);
    transaction.attempts += 1;
  }

  if (const auto* allocated = std::get_if<Allocated>(&client.allocation); allocated && allocated->refresh_at <= now) {
    // refresh_at stays in the past until the answer arrives, so without this test each call would
    // send another refresh.
    const bool refresh_outstanding = std::any_of(client.transactions.begin(), client.transactions.end(), [](const auto& t) {
      return std::holds_alternative<TurnRefresh>(t.second.request);
    });
    if (!refresh_outstanding) turn_start_transaction(client, TurnRefresh{false}, now, 0);
  }

  std::vector<SocketAddr> idle;
  for (const auto& [peer, channel] : client.channels) {
    if (now - channel.last_used >= kChannelIdle) idle.push_back(peer);
  }
  for (const auto& peer : idle) turn_drop_channel(client, peer, now);
  std::erase_if(client.retired_channels, [&](const auto& entry) { return entry.second.until <= now; });

  std::vector<SocketAddr> due;
  for (auto& [peer, channel] : client.channels) {
    if (channel.bound && !channel.refresh_pending && channel.refresh_at <= now) {
      // Stops further binds for this channel until the answer clears the flag; if none comes,
      // give_up drops the channel.
      channel.refresh_pending = true;
      due.push_back(peer);
    }
  }
  for (const auto& peer : due) turn_start_transaction(client, TurnChannelBind{peer}, now, 0);
}

// Idle channels and numbers set aside add no instant of their own; they are cleared whenever
// turn_handle_timeouts next runs.
std::optional<Instant> turn_next_timeout(const TurnClient& client) {
  std::optional<Instant> earliest;
  auto consider = [&](Instant at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  if (const auto* allocated = std::get_if<Allocated>(&client.allocation)) consider(allocated->refresh_at);
  for (const auto& [id, transaction] : client.transactions) consider(transaction.deadline);
  for (const auto& [peer, channel] : client.channels) {
    if (channel.bound && !channel.refresh_pending) consider(channel.refresh_at);
  }
  return earliest;
}

void turn_fail(TurnClient& client, std::string reason) {
  // A client fails once, so the owner gets a single RelayFailed. The relayed address is left in
  // place, because the owner still needs it for the withdrawal.
  if (client.is_failed()) return;
  client.allocation = AllocationFailed{};
  client.channels.clear();
  client.channel_peers.clear();
  client.events.push_back(RelayFailed{std::move(reason)});
}

// Forgets the channel here, but the server may go on holding the binding, so the number is set
// aside. The same peer can have it back in that time; for another peer the server would refuse it.
void turn_drop_channel(TurnClient& client, const SocketAddr& peer, Instant now) {
  const auto it = client.channels.find(peer);
  if (it == client.channels.end()) return;
  client.retired_channels[peer] = RetiredChannel{it->second.channel, now + kChannelBindingLifetime};
  client.channel_peers.erase(it->second.channel);
  client.channels.erase(it);
}

}  // namespace vq::transport
