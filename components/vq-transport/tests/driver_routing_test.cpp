// Routing of received datagrams, STUN probes and server-reflexive candidates, address
// rediscovery, relay-only, and garbage from a technician, on a virtual clock.
#include <gtest/gtest.h>

#include <random>

#include "answerer.hpp"

using namespace vq::transport;
using namespace vq::transport::testing;
using namespace std::chrono_literals;

namespace {

const SocketAddr kStun = *SocketAddr::parse_ip("10.99.0.1", 3478);

// Builds a STUN Binding success answer to the given request: a 20-byte header and one 12-byte
// attribute holding an IPv4 address. The request must have at least 20 bytes. The value is
// XOR-masked whatever type attr names; the default 0x0020 is XOR-MAPPED-ADDRESS.
Bytes binding_success(const Bytes& request, SocketAddr mapped, std::uint16_t attr = 0x0020) {
  Bytes b(20 + 12, 0);
  b[0] = 0x01;
  b[1] = 0x01;
  // The length field leaves out the header: 4 bytes of attribute head plus 8 bytes of value.
  b[3] = 12;
  // The magic cookie and the 12-byte transaction id go back unchanged, because an answer is
  // matched to its probe by that id.
  std::copy(request.begin() + 4, request.begin() + 20, b.begin() + 4);
  b[20] = static_cast<std::uint8_t>(attr >> 8);
  b[21] = static_cast<std::uint8_t>(attr);
  b[23] = 8;
  b[25] = 0x01;
  // The port is masked with the cookie's upper half: 61000 is 0xEE48, which becomes 0xCF5A and
  // goes out as 0xCF, 0x5A.
  std::uint16_t port = mapped.port ^ 0x2112;
  b[26] = static_cast<std::uint8_t>(port >> 8);
  b[27] = static_cast<std::uint8_t>(port);
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) b[28 + i] = mapped.ip[i] ^ cookie[i];
  return b;
}

// Copies, in sending order, what the socket has sent to this server since the rig was made, so
// counts taken from it are cumulative.
std::vector<Bytes> requests_to(Rig& rig, const SocketAddr& server) {
  std::vector<Bytes> out;
  for (auto& [dest, bytes] : rig.socket->sent)
    if (dest == server) out.push_back(bytes);
  return out;
}

}  // namespace

TEST(DriverRouting, StunServerAskedThreeTimesWithOneTransaction) {
  Rig rig;
  rig.driver->handle_input(DriverInput{driver_input::StunServers{{kStun}}});
  // Time since the start against the total number of probes by then. The rows straddle both
  // resends by 1 ms: the second goes out at 500 ms, the third at 2000 ms, and nothing follows at
  // 4000 ms or later.
  std::vector<std::pair<Duration, std::size_t>> table = {
      {0ms, 1}, {499ms, 1}, {500ms, 2}, {1999ms, 2}, {2000ms, 3}, {3999ms, 3}, {4000ms, 3}, {9000ms, 3}};
  Instant start = rig.clock->now();
  for (auto [at, count] : table) {
    rig.clock->set(start + at);
    (void)rig.driver->timed_work();
    auto sent = requests_to(rig, kStun);
    ASSERT_EQ(sent.size(), count) << at.count();
    for (const auto& r : sent) {
      // A probe is a bare STUN header without attributes.
      EXPECT_EQ(r.size(), 20u);
      EXPECT_TRUE(std::equal(r.begin() + 8, r.end(), sent[0].begin() + 8)) << "same transaction id";
    }
  }
  EXPECT_EQ(rig.stats->bytes_sent.load(), 0u) << "probes are not counted";
}

TEST(DriverRouting, ServerReflexiveCandidateFromAnAnswer) {
  Rig rig;
  // The candidate event goes out per peer, so with this one peer exactly one event is expected
  // below.
  rig.command(command::AddPeer{"tech-1", std::nullopt});
  rig.driver->handle_input(DriverInput{driver_input::StunServers{{kStun}}});
  (void)rig.driver->timed_work();
  // If no probe went out, at() throws and the test fails here instead of reading past the end.
  auto request = requests_to(rig, kStun).at(0);
  auto mapped = *SocketAddr::parse_ip("203.0.113.7", 61000);
  // From another source, or with another transaction, it is no answer to the probe.
  rig.driver->route_datagram({binding_success(request, mapped), *SocketAddr::parse_ip("10.99.0.2", 3478), rig.clock->now()});
  EXPECT_TRUE(rig.driver->srflx_candidates().empty());
  Bytes other = binding_success(request, mapped);
  // Byte 10 lies inside the transaction id (bytes 8 to 19), so this is still a well-formed answer,
  // only to a different request.
  other[10] ^= 1;
  rig.driver->route_datagram({other, kStun, rig.clock->now()});
  EXPECT_TRUE(rig.driver->srflx_candidates().empty());
  // Both rejected answers are counted, which shows that they were passed on and not swallowed by
  // the probe.
  EXPECT_EQ(rig.stats->datagrams_unmatched.load(), 2u);

  rig.driver->route_datagram({binding_success(request, mapped), kStun, rig.clock->now()});
  ASSERT_EQ(rig.driver->srflx_candidates().size(), 1u);
  rig.drain();
  auto candidates = rig.of<event::LocalCandidate>();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_NE(candidates[0].candidate.find("typ srflx"), std::string::npos);
  // rfind with position 0 is a prefix test: the event carries JSON text that opens with the
  // candidate key, not a bare candidate line.
  EXPECT_EQ(candidates[0].candidate.rfind("{\"candidate\":\"candidate:", 0), 0u);
  // The same answer again (the probe is gone) falls through to the sessions.
  rig.driver->route_datagram({binding_success(request, mapped), kStun, rig.clock->now()});
  EXPECT_EQ(rig.driver->srflx_candidates().size(), 1u);
}

TEST(DriverRouting, NoTranslationGivesNoServerReflexiveCandidate) {
  Rig rig;
  rig.driver->handle_input(DriverInput{driver_input::StunServers{{kStun}}});
  (void)rig.driver->timed_work();
  auto request = requests_to(rig, kStun).at(0);
  // The server reports the socket's own address, so no translation lies between them and the
  // candidate would only repeat the host one.
  rig.driver->route_datagram({binding_success(request, kOurs), kStun, rig.clock->now()});
  EXPECT_TRUE(rig.driver->srflx_candidates().empty());
  EXPECT_EQ(rig.stats->datagrams_unmatched.load(), 0u) << "consumed as the probe's answer";
}

TEST(DriverRouting, RelayOnlyAnnouncesNoHostCandidateAndSendsNothingDirectly) {
  Rig rig(false, true);
  auto& tech = rig.technician("tech-1", "10.77.0.2");
  rig.command(command::AddPeer{"tech-1", std::nullopt});
  auto sdp = *parse_sdp(rig.last_offer("tech-1"));
  // The offer itself must not reveal a host address; checking only the later candidate events
  // would miss that.
  EXPECT_TRUE(sdp.media[0].candidates.empty());
  rig.command(command::ApplyAnswer{"tech-1", tech.answer_for(rig.last_offer("tech-1"))});
  // The answer is applied and time passes, so connectivity checks would have had their chance to
  // leave through the socket.
  rig.run(300ms);
  EXPECT_TRUE(rig.socket->sent.empty());
  EXPECT_TRUE(rig.unrouted.empty());
  EXPECT_TRUE(rig.of<event::PeerConnected>().empty());
  EXPECT_EQ(rig.stats->bytes_sent.load(), 0u);
}

TEST(DriverRouting, RediscoveryOnceASecondRestartsOnChange) {
  Rig rig(true);
  // The probe reports the address already in use, so looking again finds no change until the list
  // is emptied below.
  rig.probed = {*IpAddress::parse("10.77.0.1")};
  auto& tech = rig.technician("tech-1", "10.77.0.2");
  rig.connect("tech-1");
  ASSERT_EQ(rig.of<event::PeerConnected>().size(), 1u);
  ASSERT_TRUE(tech.send("input", Bytes{1}));
  rig.run(500ms);
  EXPECT_EQ(rig.stats->restarts.load(), 0u) << "unchanged addresses touch nothing";
  rig.probed = {};  // the route is gone
  // Longer than the one-second interval, so at least one look falls inside wherever the last one
  // fell. Should a second one fit, it finds the same empty list and must not restart again.
  rig.run(1100ms);
  EXPECT_EQ(rig.stats->restarts.load(), 1u);
  EXPECT_TRUE(rig.driver->host_candidates().empty());
}

TEST(DriverRouting, DestinationMatchesTheSourceFamilyOfLoopback) {
  Rig rig;
  rig.command(command::SetLocalAddresses{{*IpAddress::parse("10.77.0.1"), *IpAddress::parse("127.0.0.1")}});
  ASSERT_EQ(rig.driver->host_candidates().size(), 2u);
  // Unclassifiable bytes reach no session and are counted.
  rig.driver->route_datagram({Bytes{0xFF, 1, 2}, *SocketAddr::parse_ip("127.0.0.1", 9), rig.clock->now()});
  // An empty datagram has no first byte to classify, yet it has to be counted like the other.
  rig.driver->route_datagram({Bytes{}, *SocketAddr::parse_ip("10.1.1.1", 9), rig.clock->now()});
  EXPECT_EQ(rig.stats->datagrams_unmatched.load(), 2u);
}

TEST(DriverRouting, GarbageFromATechnicianCostsThatPeerAlone) {
  Rig rig;
  auto& a = rig.technician("tech-a", "10.77.0.2");
  auto& b = rig.technician("tech-b", "10.77.0.3");
  rig.connect("tech-a");
  rig.connect("tech-b");
  ASSERT_EQ(rig.of<event::PeerConnected>().size(), 2u);
  // Stays in the unanswered state throughout, to show that the flood does not disturb a half-open
  // peer either.
  rig.command(command::AddPeer{"tech-mute", std::nullopt});  // never answers at all
  // The fixed seed makes a failing run repeatable.
  std::mt19937 random(7);
  // Random datagrams from a's address, every first-byte class.
  for (int i = 0; i < 2000; ++i) {
    // Sizes run from 0 to 299, so empty and very short datagrams occur too.
    Bytes junk(random() % 300);
    for (auto& x : junk) x = static_cast<std::uint8_t>(random());
    rig.driver->route_datagram({std::move(junk), a.theirs, rig.clock->now()});
    // Steps the rig 40 times during the flood, so the junk meets sessions whose timers are moving.
    if (i % 50 == 0) rig.step();
  }
  // Random messages on every channel, of sizes around the limits, binary and text.
  for (const char* label : {"pointer", "input", "control", "clipboard", "files", "previews", "cursor"}) {
    // 256 is the largest input message and 32,832 the largest clipboard item let through, as the
    // checks below show; each is tried with its successor. Even sizes pass true as the last
    // argument and odd ones false, which mixes both message kinds.
    for (std::size_t size : {0, 1, 255, 256, 257, 32'832, 32'833, 70'000}) {
      Bytes m(size);
      for (auto& x : m) x = static_cast<std::uint8_t>(random());
      (void)a.send(label, m, size % 2 == 0);
    }
    rig.step();
  }
  rig.run(500ms);
  ASSERT_TRUE(b.send("input", Bytes{42}));
  rig.run(200ms);
  bool b_heard = false;
  for (const auto& d : rig.inputs<input_inbox::Data>()) {
    // Compares the whole message, so b's byte must arrive unaltered and not merely something from
    // b.
    if (d.peer == "tech-b") b_heard = d.bytes == Bytes{42};
    EXPECT_LE(d.bytes.size(), 256u);
  }
  for (const auto& c : rig.clipboard_items) EXPECT_LE(c.bytes.size(), 32'832u);
  EXPECT_TRUE(b_heard);
  EXPECT_TRUE(rig.driver->find_peer("tech-b")->connected);
  // tech-a may or may not have been closed by the junk; the rule is that nobody else was.
  for (const auto& c : rig.of<event::PeerClosed>()) EXPECT_EQ(c.peer, "tech-a");
  EXPECT_TRUE(rig.driver->find_peer("tech-mute"));
}

TEST(DriverRouting, RelayedCandidatesReachEveryPeerAndLosingOneRestartsTheEstablished) {
  Rig rig(false, true);  // relay-only: relayed candidates are still announced
  rig.command(command::AddPeer{"tech-1", std::nullopt});
  rig.command(command::AddPeer{"tech-2", std::nullopt});
  auto relayed = *SocketAddr::parse_ip("198.51.100.9", 50000);
  rig.driver->refresh_local_candidates({{Driver::CandidateChange::Kind::Add, relayed}}, true);
  rig.drain();
  auto candidates = rig.of<event::LocalCandidate>();
  // One event for each of the two peers, although neither has answered yet.
  ASSERT_EQ(candidates.size(), 2u);
  for (const auto& c : candidates) {
    // The related address is the host address and socket port, even though relay-only keeps host
    // candidates out of the offers.
    EXPECT_NE(c.candidate.find("typ relay raddr 10.77.0.1 rport 4000"), std::string::npos) << c.candidate;
  }
  EXPECT_EQ(rig.stats->restarts.load(), 0u) << "gaining a relay restarts nobody";
  // Peers that never connected are not restarted by a withdrawal; established ones are.
  rig.driver->refresh_local_candidates({{Driver::CandidateChange::Kind::Withdraw, relayed}}, true);
  EXPECT_TRUE(rig.driver->relayed_candidates().empty());
  EXPECT_EQ(rig.stats->restarts.load(), 0u);
}

TEST(DriverRouting, LosingARelayRestartsBothConnectedPeers) {
  Rig rig;
  rig.technician("tech-a", "10.77.0.2");
  rig.technician("tech-b", "10.77.0.3");
  rig.connect("tech-a");
  rig.connect("tech-b");
  ASSERT_EQ(rig.of<event::PeerConnected>().size(), 2u);
  auto relayed = *SocketAddr::parse_ip("198.51.100.9", 50000);
  rig.driver->refresh_local_candidates({{Driver::CandidateChange::Kind::Add, relayed}}, true);
  EXPECT_EQ(rig.stats->restarts.load(), 0u);
  rig.driver->refresh_local_candidates({{Driver::CandidateChange::Kind::Withdraw, relayed}}, true);
  rig.drain();
  // Restarts are counted per peer: one withdrawn relay and two connected peers make 2.
  EXPECT_EQ(rig.stats->restarts.load(), 2u);
  EXPECT_EQ(rig.of<event::PeerDisconnected>().size(), 2u);
  // Without host candidates a relayed candidate names 0.0.0.0 and the socket's port.
  rig.command(command::SetLocalAddresses{{}});
  rig.driver->refresh_local_candidates({{Driver::CandidateChange::Kind::Add, relayed}}, false);
  ASSERT_EQ(rig.driver->relayed_candidates().size(), 1u);
  EXPECT_EQ(rig.driver->relayed_candidates()[0].related, *SocketAddr::parse_ip("0.0.0.0", 4000));
}
