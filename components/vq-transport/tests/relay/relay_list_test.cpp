#include <gtest/gtest.h>

#include <chrono>

#include "vq-rtc/stun.hpp"
#include "vq-transport/relay/relay_list.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;
namespace stun = rtc::stun;

SocketAddr addr(const char* ip, std::uint16_t port) { return *SocketAddr::parse_ip(ip, port); }

const SocketAddr kUdpServer = addr("127.0.0.1", 3478);
const SocketAddr kOtherServer = addr("127.0.0.2", 3478);
const SocketAddr kHost = addr("10.77.0.1", 40000);
const SocketAddr kPeer = addr("10.77.0.2", 50000);

RelaySpec spec(SocketAddr server, RelayTransport transport = RelayTransport::udp, std::string host = "127.0.0.1") {
  return RelaySpec{std::move(host), "user", "pass", server, transport};
}

// What left through the ports, in one log so that order across ways shows.
struct Wire {
  struct Sent {
    std::string way;  // "udp" or "stream <id>/<generation>"
    Bytes bytes;
    SocketAddr to;
  };
  std::vector<Sent> log;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> streams_started;
  int streams_stopped = 0;
};

class FakeStream final : public StreamHandle {
 public:
  FakeStream(Wire& wire, std::uint64_t id, std::uint64_t generation) : wire_(wire), id_(id), generation_(generation) {}
  ~FakeStream() override { ++wire_.streams_stopped; }
  void send(Bytes message) override {
    wire_.log.push_back({"stream " + std::to_string(id_) + "/" + std::to_string(generation_), std::move(message), {}});
  }

 private:
  Wire& wire_;
  std::uint64_t id_;
  std::uint64_t generation_;
};

class RelayListTest : public ::testing::Test {
 protected:
  RelayListTest()
      : list_(RelayPorts{
            [this](const Bytes& b, const SocketAddr& to) { wire_.log.push_back({"udp", b, to}); },
            [this](const SocketAddr&, std::optional<TlsStreamSettings>, std::uint64_t id, std::uint64_t generation) {
              wire_.streams_started.emplace_back(id, generation);
              return std::make_unique<FakeStream>(wire_, id, generation);
            },
            nullptr,
            [] { return std::array<std::uint8_t, 16>{7}; }}) {}

  // The oldest message that left, parsed.
  stun::Message take(std::string* way = nullptr) {
    EXPECT_FALSE(wire_.log.empty());
    if (wire_.log.empty()) return {};
    auto sent = wire_.log.front();
    wire_.log.erase(wire_.log.begin());
    if (way) *way = sent.way;
    auto parsed = stun::parse(sent.bytes);
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed.value() : stun::Message{};
  }
  Bytes answer(const stun::Message& request, std::uint16_t type, std::vector<TurnAttribute> attributes = {}) {
    return build_stun_message(type, request.transaction, attributes, std::nullopt);
  }
  Bytes allocated(const stun::Message& request, SocketAddr relayed) {
    return answer(request, 0x0103, {{turn::kXorRelayedAddress, encode_xor_address(relayed, request.transaction)}});
  }
  Bytes refused(const stun::Message& request) {
    return answer(request, static_cast<std::uint16_t>(request.type + 0x0110), {{turn::kErrorCode, {0, 0, 4, 3}}});
  }

  // A UDP relay on kUdpServer with its allocation at `relayed`.
  void allocate_udp(SocketAddr relayed) {
    list_.update({spec(kUdpServer)}, now_);
    auto request = take();
    list_.udp_datagram(kUdpServer, allocated(request, relayed), now_);
    EXPECT_EQ(list_.timer_step(now_), (std::vector<CandidateChange>{{CandidateChange::Kind::Add, relayed}}));
  }

  Instant now_ = Instant{} + 1h;
  Wire wire_;
  RelayList list_;
};

TEST_F(RelayListTest, UdpRelayAllocatesCarriesAndGivesBack) {
  const SocketAddr relayed = addr("127.0.0.1", 49152);
  allocate_udp(relayed);
  EXPECT_TRUE(list_.takes_datagram_from(kUdpServer));
  EXPECT_FALSE(list_.takes_datagram_from(kPeer));

  // A peer datagram from the relayed address goes through the relay.
  EXPECT_EQ(list_.transmit(Bytes{1, 2, 3}, kPeer, relayed, now_, false, {kHost}), RelayList::Route::relayed);
  ASSERT_EQ(wire_.log.size(), 2u);
  EXPECT_EQ(wire_.log[0].to, kUdpServer);
  EXPECT_EQ(take().type, turn::kChannelBindRequest);
  EXPECT_EQ(take().type, turn::kSendIndication);

  // Data from the peer comes back addressed to the relayed address.
  const TransactionId id{};
  const Bytes data = build_stun_message(turn::kDataIndication, id,
                                        {{turn::kXorPeerAddress, encode_xor_address(kPeer, id)}, {turn::kData, {9}}},
                                        std::nullopt);
  auto from_peer = list_.udp_datagram(kUdpServer, data, now_);
  ASSERT_TRUE(from_peer.has_value());
  EXPECT_EQ(from_peer->peer, kPeer);
  EXPECT_EQ(from_peer->relayed, relayed);
  EXPECT_EQ(from_peer->bytes, Bytes{9});

  // The server leaves the list: candidate withdrawn, LIFETIME 0 sent in the same flush, relay gone.
  EXPECT_EQ(list_.update({}, now_), (std::vector<CandidateChange>{{CandidateChange::Kind::Withdraw, relayed}}));
  auto release = take();
  EXPECT_EQ(release.type, turn::kRefreshRequest);
  EXPECT_EQ(release.u32(turn::kLifetime), 0u);
  EXPECT_TRUE(list_.relays().empty());
}

TEST_F(RelayListTest, RefusedRefreshWithdrawsAndRestartsFiveSecondsLater) {
  const SocketAddr relayed = addr("127.0.0.1", 49152);
  allocate_udp(relayed);
  list_.timer_step(now_ + 540s);
  auto refresh = take();
  ASSERT_EQ(refresh.type, turn::kRefreshRequest);
  list_.udp_datagram(kUdpServer, refused(refresh), now_ + 540s);
  EXPECT_EQ(list_.timer_step(now_ + 540s), (std::vector<CandidateChange>{{CandidateChange::Kind::Withdraw, relayed}}));
  EXPECT_EQ(list_.next_timeout(), now_ + 545s);
  list_.timer_step(now_ + 544s);
  EXPECT_TRUE(wire_.log.empty());
  list_.timer_step(now_ + 545s);
  EXPECT_EQ(take().type, turn::kAllocateRequest);  // a new allocation
  EXPECT_EQ(list_.relays().front().id, 1u);         // the same relay
}

TEST_F(RelayListTest, FlushOrderAndRemoval) {
  // Three relays: UDP, TCP, UDP. Streams hand over before UDP sends.
  list_.update({spec(kUdpServer), spec(kOtherServer, RelayTransport::tcp), spec(addr("127.0.0.3", 3478))}, now_);
  ASSERT_EQ(wire_.log.size(), 3u);
  EXPECT_EQ(wire_.log[0].way, "stream 2/1");
  EXPECT_EQ(wire_.log[1].to, kUdpServer);
  EXPECT_EQ(wire_.log[2].to, addr("127.0.0.3", 3478));
  wire_.log.clear();

  // Removing the second keeps the first and third in order; its stream is stopped.
  list_.update({spec(kUdpServer), spec(addr("127.0.0.3", 3478))}, now_);
  ASSERT_EQ(list_.relays().size(), 2u);
  EXPECT_EQ(list_.relays()[0].id, 1u);
  EXPECT_EQ(list_.relays()[1].id, 3u);
  EXPECT_EQ(wire_.streams_stopped, 1);

  // Same server by another transport is another relay; credentials follow the list.
  RelaySpec changed = spec(kUdpServer);
  changed.username = "user2";
  list_.update({changed, spec(kUdpServer, RelayTransport::tcp)}, now_);
  ASSERT_EQ(list_.relays().size(), 2u);
  EXPECT_EQ(list_.relays()[0].client->username, "user2");
  EXPECT_EQ(list_.relays()[1].transport, RelayTransport::tcp);
}

TEST_F(RelayListTest, StaleStreamEventsAreDropped) {
  list_.update({spec(kOtherServer, RelayTransport::tcp)}, now_);
  std::string way;
  auto allocate = take(&way);
  EXPECT_EQ(way, "stream 1/1");
  const SocketAddr relayed = addr("127.0.0.2", 49999);
  list_.stream_data(1, 1, allocated(allocate, relayed), now_);
  EXPECT_EQ(list_.timer_step(now_).size(), 1u);

  // The stream ends: withdrawn, restarted 5 s later with a new generation.
  EXPECT_EQ(list_.stream_closed(1, 1, now_), (std::vector<CandidateChange>{{CandidateChange::Kind::Withdraw, relayed}}));
  EXPECT_FALSE(list_.relays().front().client.has_value());
  list_.timer_step(now_ + 5s);
  ASSERT_EQ(wire_.streams_started.size(), 2u);
  EXPECT_EQ(wire_.streams_started[1], (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  take(&way);
  EXPECT_EQ(way, "stream 1/2");

  // The old thread's late end and data must not touch the new stream.
  EXPECT_TRUE(list_.stream_closed(1, 1, now_ + 5s).empty());
  EXPECT_TRUE(list_.relays().front().client.has_value());
  EXPECT_FALSE(list_.stream_data(1, 1, allocated(allocate, relayed), now_ + 5s).has_value());
  EXPECT_FALSE(list_.relays().front().client->is_allocated());
}

TEST_F(RelayListTest, TransmitRouting) {
  const SocketAddr relayed = addr("127.0.0.1", 49152);
  // Before the allocation: a datagram from the future relayed address is dropped.
  list_.update({spec(kUdpServer)}, now_);
  auto request = take();
  EXPECT_EQ(list_.transmit(Bytes{1}, kPeer, relayed, now_, false, {kHost}), RelayList::Route::dropped);
  // From a host address it goes directly, unless only relays may be used.
  EXPECT_EQ(list_.transmit(Bytes{1}, kPeer, kHost, now_, false, {kHost}), RelayList::Route::direct);
  EXPECT_EQ(wire_.log.back().to, kPeer);
  wire_.log.clear();
  EXPECT_EQ(list_.transmit(Bytes{1}, kPeer, kHost, now_, true, {kHost}), RelayList::Route::dropped);
  EXPECT_TRUE(wire_.log.empty());
  // With the allocation: relayed even when only relays may be used.
  list_.udp_datagram(kUdpServer, allocated(request, relayed), now_);
  EXPECT_EQ(list_.transmit(Bytes{1}, kPeer, relayed, now_, true, {kHost}), RelayList::Route::relayed);
}

TEST_F(RelayListTest, IdleTlsRelaysAndAddressChanges) {
  // No TLS settings, or a host that gives no server name: idle, nothing sent.
  list_.update({spec(kOtherServer, RelayTransport::tls, "turn.example")}, now_);
  list_.update({spec(kOtherServer, RelayTransport::tls, "turn.example"),
                spec(addr("127.0.0.4", 5349), RelayTransport::tls, "bad host")},
               now_);
  EXPECT_TRUE(wire_.log.empty());
  EXPECT_TRUE(wire_.streams_started.empty());
  for (const auto& relay : list_.relays()) EXPECT_FALSE(relay.client.has_value());

  // A local address change restarts every relay at once, withdrawing allocations.
  RelayListTest::allocate_udp(addr("127.0.0.1", 49152));
  wire_.log.clear();
  const auto changes = list_.restart_all(now_);
  EXPECT_EQ(changes, (std::vector<CandidateChange>{{CandidateChange::Kind::Withdraw, addr("127.0.0.1", 49152)}}));
  EXPECT_EQ(take().type, turn::kAllocateRequest);
}

}  // namespace
}  // namespace vq::transport
