/*
 * Drives the TURN client without a socket and on an invented clock: each test passes in the time,
 * reads the bytes the client queued in its outgoing list, and feeds hand-built replies back
 * through turn_handle_message. FakeServer parses a queued request and builds an answer with the
 * same transaction id, and AllocatedClient uses it to start a test from a finished allocation. The
 * outgoing queue is shared by all kinds of message, so a test must take or clear what is there
 * before it can tell what the next step adds. The hash, address and integrity helpers are checked
 * on their own first, against an independent implementation, sample values and the stack's parser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "vq-rtc/stun.hpp"
#include "vq-transport/relay/turn_client.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;
namespace stun = rtc::stun;

const SocketAddr kServer = *SocketAddr::parse_ip("127.0.0.1", 3478);
const SocketAddr kRelayed = *SocketAddr::parse_ip("127.0.0.1", 49152);
// A fixed key makes the transaction ids the same on every run, since the id sequence depends on
// the key alone.
const std::array<std::uint8_t, 16> kIdKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The port keeps peers distinct where the address repeats: peer(0) and peer(250) share the last
// octet 1 but use ports 5000 and 5250.
SocketAddr peer(int n) { return *SocketAddr::parse_ip("10.0.0." + std::to_string(n % 250 + 1), static_cast<std::uint16_t>(5000 + n)); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The server's side of the exchange: reads what the client queued and answers.
class FakeServer {
 public:
  // Holds a reference, so the client has to outlive this object and must not be moved while it is
  // in use.
  explicit FakeServer(TurnClient& client) : client_(client) {}

  // Takes the oldest queued message, of whatever kind, so calls must follow the order in which the
  // client sends. The checks are non-fatal because the function returns a value; on an empty queue
  // or a parse error the test is marked failed and gets an empty message.
  stun::Message take_request() {
    EXPECT_FALSE(client_.outgoing.empty());
    if (client_.outgoing.empty()) return {};
    // The raw bytes are kept because MESSAGE-INTEGRITY is computed over the message as sent, not
    // over its parsed form.
    last_raw_ = client_.outgoing.front();
    client_.outgoing.pop_front();
    auto parsed = stun::parse(last_raw_);
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed.value() : stun::Message{};
  }
  // The reference shows the latest message only; the next take_request() overwrites it.
  const Bytes& last_raw() const { return last_raw_; }

  // Copies the request's transaction id, by which the client matches a reply to what it sent.
  // Without a key the reply carries no MESSAGE-INTEGRITY.
  Bytes answer(const stun::Message& request, std::uint16_t type, const std::vector<TurnAttribute>& attributes,
               std::optional<std::string> key = std::nullopt) {
    return build_stun_message(type, request.transaction, attributes, key);
  }
  // The code travels as hundreds and remainder, so 438 becomes the bytes 4 and 38. Adding 0x0110
  // to the request type sets the error-response class: Allocate 0x0003 is answered with 0x0113.
  Bytes error(const stun::Message& request, int code, bool with_realm = true, std::string nonce = "n1") {
    std::vector<TurnAttribute> attributes = {
        {turn::kErrorCode, {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)}}};
    if (with_realm) attributes.push_back({turn::kRealm, bytes_of("example.org")});
    attributes.push_back({turn::kNonce, bytes_of(nonce)});
    return answer(request, static_cast<std::uint16_t>(request.type + 0x0110), attributes);
  }
  // The relayed address is XORed with the request's transaction id in mind, so it is built per
  // request. The lifetime goes out big-endian, 600 as 00 00 02 58; passing nullopt leaves the
  // attribute out altogether.
  Bytes allocate_success(const stun::Message& request, std::optional<std::uint32_t> lifetime = 600,
                         std::optional<std::string> key = std::nullopt) {
    std::vector<TurnAttribute> attributes = {{turn::kXorRelayedAddress, encode_xor_address(kRelayed, request.transaction)}};
    if (lifetime) {
      const std::uint32_t l = *lifetime;
      attributes.push_back({turn::kLifetime, {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                              static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)}});
    }
    return answer(request, 0x0103, attributes, key);
  }
  // Adding 0x0100 sets the success class and keeps the method, so ChannelBind 0x0009 is answered
  // with 0x0109. It has no attributes of its own and thus does not suit an Allocate, which needs a
  // relayed address.
  Bytes success(const stun::Message& request, std::optional<std::string> key = std::nullopt) {
    return answer(request, static_cast<std::uint16_t>(request.type + 0x0100), {}, key);
  }

 private:
  TurnClient& client_;
  Bytes last_raw_;
};

// Keeps the order of the message, so a comparison also proves where an attribute stands, such as
// MESSAGE-INTEGRITY at the end.
std::vector<std::uint16_t> attribute_types(const stun::Message& m) {
  std::vector<std::uint16_t> out;
  for (const auto& a : m.attributes) out.push_back(a.type);
  return out;
}

// A client that is allocated without credentials, with the server's answers consumed.
struct AllocatedClient {
  // The initialisers run in the order of the members below: the client needs the time, and the
  // server needs the client.
  explicit AllocatedClient(RelayTransport transport = RelayTransport::udp, Instant start = Instant{} + 1h)
      : now(start), client(create_turn_client("user", "pass", kServer, transport, kIdKey, now)), server(client) {
    auto allocate = server.take_request();
    EXPECT_FALSE(turn_handle_message(client, server.allocate_success(allocate), now).has_value());
    EXPECT_TRUE(client.is_allocated());
    // Drops the allocation event, so that a test sees only what happens afterwards.
    client.events.clear();
  }
  // Sends to a new peer and answers its ChannelBind.
  void bind(const SocketAddr& p) {
    // A first send queues two messages, the ChannelBind and then the Send indication. Both must be
    // taken, or the leftover one would be read as the next request.
    turn_send(client, p, bytes_of("x"), now);
    auto request = server.take_request();  // the ChannelBind
    server.take_request();                 // the Send indication
    turn_handle_message(client, server.success(request), now);
  }
  Instant now;
  TurnClient client;
  FakeServer server;
};

// SipHash with c compression and d finalisation rounds, straight from the paper,
// to check the library's SipHash-1-3.
std::uint64_t reference_siphash(int c, int d, const std::array<std::uint8_t, 16>& key, const std::vector<std::uint8_t>& m) {
  // The shift counts used here lie between 13 and 32, so neither shift reaches 0 or 64, the latter
  // being undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Reads little-endian by starting from the last byte: 00 01 .. 07 gives 0x0706050403020100.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  const std::uint64_t k0 = load(key.data()), k1 = load(key.data() + 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  std::vector<std::uint8_t> padded = m;
  // Only the low eight bits of the length are used, so a 256-byte message would give 0.
  const auto b = static_cast<std::uint8_t>(m.size());
  while (padded.size() % 8 != 7) padded.push_back(0);
  // The length byte fills the top of the last little-endian word. An 8-byte message gets seven
  // zeros and then 0x08, which makes 16 bytes or two words; an empty one still gives one word.
  padded.push_back(b);
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    const std::uint64_t w = load(padded.data() + i);
    // Each word goes into v3 before the compression rounds and into v0 after them; swapping the
    // two would give another hash.
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(TurnMessages, SipHashAndTransactionIds) {
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // The reference function against the published SipHash-2-4 vector for 00..07.
  EXPECT_EQ(reference_siphash(2, 4, key, {0, 1, 2, 3, 4, 5, 6, 7}), 0x93f5f5799a932462ull);
  // The library function takes an integer, the reference takes bytes. They agree only if the
  // integer is hashed as its eight little-endian bytes, so 0x0123456789abcdef is spelled out as ef
  // cd ab 89 67 45 23 01.
  for (std::uint64_t v : {0ull, 1ull, 2ull, 0x0123456789abcdefull}) {
    std::vector<std::uint8_t> le;
    for (int i = 0; i < 8; ++i) le.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    EXPECT_EQ(siphash13(key, v), reference_siphash(1, 3, key, le)) << v;
  }

  TransactionIdGenerator a(kIdKey), b(kIdKey), other(key);
  const TransactionId first = a.next();
  std::uint64_t low = 0;
  // Rebuilds the first eight id bytes as a little-endian number. They must equal the hash of
  // counter value 1, and byte 8 the lowest byte of the hash of 2, so one id uses up two counter
  // values.
  for (int i = 7; i >= 0; --i) low = (low << 8) | first[static_cast<std::size_t>(i)];
  EXPECT_EQ(low, siphash13(kIdKey, 1));
  EXPECT_EQ(first[8], static_cast<std::uint8_t>(siphash13(kIdKey, 2)));
  EXPECT_EQ(b.next(), first);  // same key, same sequence
  EXPECT_NE(other.next(), first);
  std::set<TransactionId> seen = {first};
  // insert() reports false for a value already in the set, so 1001 ids in a row, the first one
  // included, have to differ.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(a.next()).second);
}

TEST(TurnMessages, XorAddressesAndIntegrity) {
  // RFC 5769 sample IPv4 response: XOR-MAPPED-ADDRESS is 192.0.2.1:32853.
  const TransactionId id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  // The port a1 47 XORed with 21 12, the top half of the magic cookie, is 80 55 or 32853. The
  // address e1 12 a6 43 XORed with the whole cookie 21 12 a4 42 is c0 00 02 01.
  const Bytes value = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  auto decoded = decode_xor_address(value, id);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->to_string(), "192.0.2.1:32853");
  EXPECT_EQ(encode_xor_address(*decoded, id), value);
  // Cut off after the port: a value with no room for the address must be refused, not read past
  // its end.
  EXPECT_FALSE(decode_xor_address(Bytes{0x00, 0x01, 0xa1, 0x47}, id).has_value());
  Bytes v6(20, 0);
  // Family 2 is IPv6, and 4 + 16 = 20 bytes is the right length for it, so the family is what gets
  // the value refused.
  v6[1] = 0x02;
  EXPECT_FALSE(decode_xor_address(v6, id).has_value());  // relays are IPv4 only

  // A message built with a key carries MESSAGE-INTEGRITY last, checkable by the stack's own parser.
  const std::string key = long_term_key("user", "realm", "pass");
  // The long-term key is an MD5 digest over username, realm and password, hence 16 bytes whatever
  // their lengths.
  EXPECT_EQ(key.size(), 16u);
  const Bytes built = build_stun_message(0x0003, id, {{turn::kUsername, bytes_of("user")}}, key);
  auto parsed = stun::parse(built);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(stun::check_integrity(parsed.value(), built, key));
  EXPECT_EQ(attribute_types(parsed.value()), (std::vector<std::uint16_t>{turn::kUsername, turn::kMessageIntegrity}));
}

// Walks the challenge: a bare Allocate, a 401 that supplies realm and nonce, a signed Allocate,
// and a second 401 that ends it. Repeating the same credentials could not help, so the client
// fails instead of looping.
TEST(TurnClient, AuthenticatesAfterA401AndRefusesASecond) {
  Instant now = Instant{} + 1h;
  TurnClient client = create_turn_client("user", "pass", kServer, RelayTransport::udp, kIdKey, now);
  FakeServer server(client);
  auto first = server.take_request();
  EXPECT_EQ(first.type, turn::kAllocateRequest);
  EXPECT_EQ(attribute_types(first), (std::vector<std::uint16_t>{turn::kRequestedTransport}));
  // 0x11 is 17, the protocol number of UDP, followed by three reserved zero bytes. It names the
  // relay's side towards the peers and not the client's link to the server.
  EXPECT_EQ(first.find(turn::kRequestedTransport)->value, (Bytes{0x11, 0, 0, 0}));

  turn_handle_message(client, server.error(first, 401), now);
  auto second = server.take_request();
  EXPECT_EQ(attribute_types(second),
            (std::vector<std::uint16_t>{turn::kRequestedTransport, turn::kUsername, turn::kRealm, turn::kNonce,
                                        turn::kMessageIntegrity}));
  // last_raw() still holds the second request here. The realm in the key comes from the server's
  // 401, as the client was given only user and password.
  EXPECT_TRUE(stun::check_integrity(second, server.last_raw(), long_term_key("user", "example.org", "pass")));
  // The signed request is a new transaction, so a late reply to the first one cannot be taken for
  // its answer.
  EXPECT_NE(second.transaction, first.transaction);

  turn_handle_message(client, server.error(second, 401), now);
  ASSERT_TRUE(client.is_failed());
  ASSERT_EQ(client.events.size(), 1u);
  EXPECT_EQ(std::get<RelayFailed>(client.events.front()).reason, "allocation refused");
}

TEST(TurnClient, StaleNonceIsRetriedThreeTimes) {
  Instant now = Instant{} + 1h;
  TurnClient client = create_turn_client("user", "pass", kServer, RelayTransport::udp, kIdKey, now);
  FakeServer server(client);
  turn_handle_message(client, server.error(server.take_request(), 401), now);
  // The 401 set the nonce to "n1"; the rounds replace it with "n2", "n3" and "n4". Each 438 must
  // yield a new request at once, with no timer step in between.
  for (int i = 0; i < 3; ++i) {
    auto request = server.take_request();
    turn_handle_message(client, server.error(request, 438, true, "n" + std::to_string(i + 2)), now);
    ASSERT_FALSE(client.is_failed()) << i;
    EXPECT_EQ(client.nonce, "n" + std::to_string(i + 2));
  }
  auto fourth = server.take_request();
  EXPECT_EQ(fourth.find(turn::kNonce)->value, bytes_of("n4"));
  // The fourth 438 exceeds the three retries, which keeps a server that rejects every nonce from
  // holding the client in an endless exchange.
  turn_handle_message(client, server.error(fourth, 438), now);
  EXPECT_TRUE(client.is_failed());
  EXPECT_EQ(std::get<RelayFailed>(client.events.front()).reason, "allocation refused");
}

TEST(TurnClient, RefreshFollowsTheLifetime) {
  struct Case {
    std::optional<std::uint32_t> lifetime;
    std::chrono::seconds refresh_after;
  };
  // A refresh comes 60 s before expiry, so 600 gives 540. There is a floor of 30 s: 80 would give
  // 20 and is raised, and 0 is raised too. A missing lifetime counts as 600.
  const Case cases[] = {{600, 540s}, {80, 30s}, {0, 30s}, {std::nullopt, 540s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime ? std::to_string(*c.lifetime) : "none");
    Instant now = Instant{} + 1h;
    TurnClient client = create_turn_client("user", "pass", kServer, RelayTransport::udp, kIdKey, now);
    FakeServer server(client);
    turn_handle_message(client, server.allocate_success(server.take_request(), c.lifetime), now);
    ASSERT_TRUE(client.is_allocated());
    ASSERT_EQ(client.events.size(), 1u);
    EXPECT_EQ(std::get<RelayAllocated>(client.events.front()).relayed, kRelayed);
    EXPECT_EQ(turn_next_timeout(client), now + c.refresh_after);
    turn_handle_timeouts(client, now + c.refresh_after - 1s);
    EXPECT_TRUE(client.outgoing.empty());
    turn_handle_timeouts(client, now + c.refresh_after);
    auto refresh = server.take_request();
    EXPECT_EQ(refresh.type, turn::kRefreshRequest);
    // The refresh asks for 600 s again, even where the server granted less.
    EXPECT_EQ(refresh.u32(turn::kLifetime), 600u);
    // No second refresh while one is outstanding.
    turn_handle_timeouts(client, now + c.refresh_after + 100ms);
    // 100 ms is below the first retransmission step of 500 ms, so anything queued here would be an
    // extra refresh and not a resend.
    EXPECT_TRUE(client.outgoing.empty());
  }
}

TEST(TurnClient, AllocateSuccessWithoutRelayedAddressFails) {
  Instant now = Instant{} + 1h;
  TurnClient client = create_turn_client("user", "pass", kServer, RelayTransport::udp, kIdKey, now);
  FakeServer server(client);
  auto request = server.take_request();
  turn_handle_message(client, server.answer(request, 0x0103, {}), now);
  EXPECT_TRUE(client.is_failed());
  EXPECT_EQ(std::get<RelayFailed>(client.events.front()).reason, "no relayed address");
}

// Follows one peer from first send to expiry: the bind request goes out together with an
// indication that carries the data, so the first payload does not wait for the channel. Once the
// bind is answered, payloads use the short channel framing.
TEST(TurnClient, PeersGoFromSendIndicationsToChannelData) {
  AllocatedClient a;
  const SocketAddr p = peer(1);
  turn_send(a.client, p, bytes_of("hello"), a.now);
  auto bind = a.server.take_request();
  EXPECT_EQ(bind.type, turn::kChannelBindRequest);
  // The first channel number, 0x4000, takes two bytes; the other two are reserved.
  EXPECT_EQ(bind.find(turn::kChannelNumber)->value, (Bytes{0x40, 0x00, 0, 0}));
  EXPECT_EQ(decode_xor_address(bind.find(turn::kXorPeerAddress)->value, bind.transaction), p);
  auto indication = a.server.take_request();
  EXPECT_EQ(indication.type, turn::kSendIndication);
  EXPECT_EQ(attribute_types(indication), (std::vector<std::uint16_t>{turn::kXorPeerAddress, turn::kData}));
  EXPECT_EQ(indication.find(turn::kData)->value, bytes_of("hello"));

  turn_handle_message(a.client, a.server.success(bind), a.now);
  turn_send(a.client, p, bytes_of("hello"), a.now);
  ASSERT_EQ(a.client.outgoing.size(), 1u);
  // Channel 0x4000 and length 5 form a 4-byte header, so the payload makes 9 bytes in all.
  EXPECT_EQ(a.client.outgoing.front(), (Bytes{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));  // no padding over UDP
  a.client.outgoing.clear();

  // Data coming back on the channel.
  auto data = turn_handle_message(a.client, Bytes{0x40, 0x00, 0x00, 0x02, 'o', 'k', 0, 0}, a.now);
  // The header's length of 2 decides where the data ends, so the two zero bytes after "ok" are not
  // delivered.
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->first, p);
  EXPECT_EQ(data->second, bytes_of("ok"));

  // The binding is refreshed 240 s later, and the peer keeps its channel while used.
  turn_handle_timeouts(a.client, a.now + 239s);
  EXPECT_TRUE(a.client.outgoing.empty());
  // Moves the peer's last use to 200 s, which puts the end of its 300 s idle time at 500 s. The
  // time handed in may lie before that of the previous step.
  turn_send(a.client, p, bytes_of("x"), a.now + 200s);
  a.client.outgoing.clear();
  turn_handle_timeouts(a.client, a.now + 240s);
  auto refresh = a.server.take_request();
  EXPECT_EQ(refresh.type, turn::kChannelBindRequest);
  EXPECT_EQ(refresh.find(turn::kChannelNumber)->value, (Bytes{0x40, 0x00, 0, 0}));
  turn_handle_message(a.client, a.server.success(refresh), a.now + 240s);

  // 300 s without sending: the channel goes without a message.
  turn_handle_timeouts(a.client, a.now + 200s + 300s);
  // At 500 s the idle limit is reached and, 240 s after the last one, another bind refresh would
  // be due as well. The empty queue shows that the drop wins. The allocation's own refresh at 540
  // s is still to come.
  EXPECT_TRUE(a.client.channels.empty());
  EXPECT_TRUE(a.client.outgoing.empty());
}

TEST(TurnClient, ChannelDataIsPaddedOverStreams) {
  AllocatedClient a(RelayTransport::tcp);
  a.bind(peer(1));
  turn_send(a.client, peer(1), bytes_of("hello"), a.now);
  // The 5 bytes are padded to 8 while the length field still says 5; on a stream the reader needs
  // the multiple of four to find the next message.
  EXPECT_EQ(a.client.outgoing.front(), (Bytes{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
}

TEST(TurnClient, ChannelLimitsAndNumbering) {
  AllocatedClient a;
  for (int i = 0; i < 64; ++i) a.bind(peer(i));
  EXPECT_EQ(a.client.channels.size(), 64u);
  // Numbers are handed out in sequence from 0x4000, so the 64th peer has 0x4000 + 63 = 0x403F.
  EXPECT_EQ(a.client.channels.at(peer(63)).channel, 0x403F);
  turn_send(a.client, peer(64), bytes_of("x"), a.now);
  // Neither a bind nor a Send indication is queued, so the payload is dropped without an error.
  EXPECT_TRUE(a.client.outgoing.empty());  // the 65th peer gets nothing

  // Numbers wrap from 0x4FFF to 0x4000 and skip those in use.
  AllocatedClient b;
  b.bind(peer(1));  // 0x4000
  // Jumps to the last number of the range in place of thousands of binds.
  b.client.next_channel = 0x4FFF;
  b.bind(peer(2));
  b.bind(peer(3));
  EXPECT_EQ(b.client.channels.at(peer(2)).channel, 0x4FFF);
  // After 0x4FFF the counter returns to 0x4000, which peer(1) still holds, so peer(3) gets the one
  // after it.
  EXPECT_EQ(b.client.channels.at(peer(3)).channel, 0x4001);
}

TEST(TurnClient, ADroppedPeerGetsItsNumberBackAndNobodyElseDoes) {
  AllocatedClient a;
  a.bind(peer(1));  // 0x4000
  a.bind(peer(2));  // 0x4001
  // Points the counter back at numbers already given out, so only the memory of past owners can
  // keep peer(3) off them.
  a.client.next_channel = 0x4000;
  turn_handle_timeouts(a.client, a.now + 301s);  // both idle: dropped
  ASSERT_TRUE(a.client.channels.empty());
  // bind() works with this time, so it has to move on along with the timers. At 301 s the
  // allocation refresh is not yet due, and the queue is empty for the next bind.
  a.now += 301s;
  a.bind(peer(3));  // must not take 0x4000 or 0x4001, which the server may still hold
  // peer(2) returns after its channel was dropped and must get 0x4001 again: a TURN server refuses
  // a bind that pairs a number it still holds with another peer, or the peer with another number.
  a.bind(peer(2));
  EXPECT_EQ(a.client.channels.at(peer(3)).channel, 0x4002);
  EXPECT_EQ(a.client.channels.at(peer(2)).channel, 0x4001);

  // A refused binding keeps its number for the peer too.
  turn_send(a.client, peer(4), bytes_of("x"), a.now);
  auto bind = a.server.take_request();
  // Discards the Send indication that follows the bind, so that the queue is empty for the second
  // attempt.
  a.server.take_request();
  const Bytes number = bind.find(turn::kChannelNumber)->value;
  turn_handle_message(a.client, a.server.error(bind, 400, false), a.now);
  EXPECT_FALSE(a.client.channels.contains(peer(4)));
  turn_send(a.client, peer(4), bytes_of("x"), a.now);
  // The next send starts a fresh bind under the number that was refused, instead of using up
  // another one.
  EXPECT_EQ(a.server.take_request().find(turn::kChannelNumber)->value, number);
}

TEST(TurnClient, RetransmissionScheduleOverUdpAndStreams) {
  {
    Instant start = Instant{} + 1h;
    TurnClient client = create_turn_client("u", "p", kServer, RelayTransport::udp, kIdKey, start);
    const Bytes first = client.outgoing.front();
    client.outgoing.clear();
    // The waits double: 500, 1000 and 2000 ms add up to resends at 500, 1500 and 3500 ms. The
    // check 1 ms earlier pins each moment down.
    for (auto at : {500ms, 1500ms, 3500ms}) {
      turn_handle_timeouts(client, start + at - 1ms);
      EXPECT_TRUE(client.outgoing.empty());
      turn_handle_timeouts(client, start + at);
      ASSERT_EQ(client.outgoing.size(), 1u);
      EXPECT_EQ(client.outgoing.front(), first);  // the same bytes, the same id
      client.outgoing.clear();
    }
    // After the third resend the client waits 4000 ms more, so 3500 + 4000 = 7500 ms is the end,
    // and no further copy goes out.
    turn_handle_timeouts(client, start + 7499ms);
    EXPECT_FALSE(client.is_failed());
    turn_handle_timeouts(client, start + 7500ms);
    EXPECT_TRUE(client.is_failed());
    EXPECT_TRUE(client.outgoing.empty());
  }
  {
    Instant start = Instant{} + 1h;
    TurnClient client = create_turn_client("u", "p", kServer, RelayTransport::tls, kIdKey, start);
    client.outgoing.clear();
    // A stream delivers or breaks by itself, so nothing is resent; a single 10 s limit covers the
    // whole request.
    turn_handle_timeouts(client, start + 9s);
    EXPECT_TRUE(client.outgoing.empty());
    EXPECT_FALSE(client.is_failed());
    turn_handle_timeouts(client, start + 10s);
    EXPECT_TRUE(client.outgoing.empty());
    EXPECT_TRUE(client.is_failed());
  }
}

TEST(TurnClient, IgnoresWhatItCannotTrust) {
  AllocatedClient a;
  a.bind(peer(1));
  // Data indications from a peer without a channel, ChannelData on an unknown number.
  const TransactionId id = next_transaction_id(a.client.ids);
  const Bytes stranger = build_stun_message(turn::kDataIndication, id,
                                            {{turn::kXorPeerAddress, encode_xor_address(peer(9), id)},
                                             {turn::kData, bytes_of("x")}},
                                            std::nullopt);
  EXPECT_FALSE(turn_handle_message(a.client, stranger, a.now).has_value());
  // The same kind of message from a peer with a channel is accepted, so data is let in by peer and
  // not only by channel number.
  const Bytes known = build_stun_message(turn::kDataIndication, id,
                                         {{turn::kXorPeerAddress, encode_xor_address(peer(1), id)},
                                          {turn::kData, bytes_of("y")}},
                                         std::nullopt);
  EXPECT_EQ(turn_handle_message(a.client, known, a.now)->second, bytes_of("y"));
  // 0x4009 was never bound. The next message uses the bound 0x4000 but claims 9 bytes and brings
  // one, so it is dropped as well.
  EXPECT_FALSE(turn_handle_message(a.client, Bytes{0x40, 0x09, 0x00, 0x01, 'x'}, a.now).has_value());
  EXPECT_FALSE(turn_handle_message(a.client, Bytes{0x40, 0x00, 0x00, 0x09, 'x'}, a.now).has_value());

  // A success with a wrong MESSAGE-INTEGRITY is dropped and the request retried.
  Instant now = Instant{} + 1h;
  TurnClient client = create_turn_client("user", "pass", kServer, RelayTransport::udp, kIdKey, now);
  FakeServer server(client);
  turn_handle_message(client, server.error(server.take_request(), 401), now);
  auto authenticated = server.take_request();
  turn_handle_message(client, server.allocate_success(authenticated, 600, std::string("wrong key")), now);
  EXPECT_FALSE(client.is_allocated());
  // The forged success has left the request outstanding, so its first resend at 500 ms takes place
  // as usual.
  turn_handle_timeouts(client, now + 500ms);
  EXPECT_EQ(client.outgoing.size(), 1u);
  // A resend keeps its transaction id, so a reply built from the request taken earlier still
  // matches; now the key is right and it is accepted.
  turn_handle_message(client,
                      server.allocate_success(authenticated, 600, long_term_key("user", "example.org", "pass")), now);
  EXPECT_TRUE(client.is_allocated());
}

TEST(TurnClient, SurvivesGarbage) {
  AllocatedClient a;
  a.bind(peer(1));
  // The fixed seed gives the same 20000 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 79, which covers empty input and headers cut short.
    Bytes junk(rng() % 80);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (i % 3 == 0 && junk.size() >= 20) {  // make it look like STUN often enough
      // Clears the top two bits, which are zero in STUN and set otherwise in ChannelData. With the
      // magic cookie in bytes 4 to 7, and at least the 20 bytes of a header, the junk gets further
      // into the parser.
      junk[0] = static_cast<std::uint8_t>(junk[0] & 0x01);
      junk[4] = 0x21; junk[5] = 0x12; junk[6] = 0xA4; junk[7] = 0x42;
    }
    turn_handle_message(a.client, junk, a.now);
  }
  // Besides not crashing, the client must not have been talked out of its allocation by a stray
  // message.
  EXPECT_TRUE(a.client.is_allocated());
}

}  // namespace
}  // namespace vq::transport
