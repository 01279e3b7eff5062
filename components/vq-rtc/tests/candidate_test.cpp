// Candidate text (RFC 8839) and the constructors' refusals.
#include <gtest/gtest.h>

#include "vq-rtc/candidate.hpp"

using namespace vq::rtc;

TEST(CandidateParse, AcceptedForms) {
  struct Case {
    const char* text;
    CandidateKind kind;
    const char* address;
    const char* related;
  };
  // Besides the four kinds, the rows cover an upper-case transport name, a reflexive candidate
  // without a related address, and an unknown trailing key with its value, which must not cause a
  // refusal.
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 10.77.0.2 51234 typ host generation 0 ufrag abcd network-id 1",
       CandidateKind::Host, "10.77.0.2:51234", nullptr},
      {"candidate:842163049 1 UDP 1686052607 203.0.113.5 47000 typ srflx raddr 10.0.0.2 rport 47000",
       CandidateKind::ServerReflexive, "203.0.113.5:47000", "10.0.0.2:47000"},
      {"candidate:3 1 udp 1845501695 10.0.0.9 1000 typ prflx", CandidateKind::PeerReflexive, "10.0.0.9:1000", nullptr},
      {"candidate:4 1 udp 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0 unknown-key value",
       CandidateKind::Relayed, "198.51.100.1:3478", "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_candidate(c.text);
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().text;
    EXPECT_EQ(parsed->kind, c.kind) << c.text;
    EXPECT_EQ(parsed->address.to_string(), c.address) << c.text;
    // Rows with a null related leave that field unchecked.
    if (c.related) {
      EXPECT_EQ(parsed->related->to_string(), c.related) << c.text;
    }
  }
  EXPECT_EQ(parse_candidate(cases[0].text)->ufrag, "abcd");
}

TEST(CandidateParse, RefusedForms) {
  // The rows are built on the accepted host line with a part missing or spoiled: 70000 does not
  // fit a 16-bit port, and 256 does not fit an address byte.
  const char* cases[] = {
      "",
      "candidate:",
      "1 1 udp 2122260223 10.77.0.2 51234 typ host",                      // no prefix
      "candidate:1 1 udp 2122260223 10.77.0.2 51234 host",                // no "typ"
      "candidate:1 1 tcp 2122260223 10.77.0.2 9 typ host tcptype active",  // TCP
      "candidate:1 1 udp 2122260223 fe80::1 51234 typ host",              // IPv6
      "candidate:1 1 udp 2122260223 abc.local 51234 typ host",            // mDNS name
      "candidate:1 1 udp 2122260223 10.77.0.2 70000 typ host",            // port
      "candidate:1 1 udp 2122260223 10.77.0.256 5 typ host",              // address
      "candidate:1 1 udp x 10.77.0.2 5 typ host",                         // priority
      "candidate:1 1 udp 1 10.77.0.2 5 typ other",                        // type
  };
  for (const char* text : cases) EXPECT_FALSE(parse_candidate(text).ok()) << text;
}

TEST(CandidateText, RoundTripsThroughTheParser) {
  const auto host = Candidate::host(*SocketAddr::parse_ip("10.77.0.1", 40000));
  const auto srflx =
      Candidate::server_reflexive(*SocketAddr::parse_ip("203.0.113.9", 1234), *SocketAddr::parse_ip("10.77.0.1", 40000));
  const auto relay =
      Candidate::relayed(*SocketAddr::parse_ip("198.51.100.7", 50000), *SocketAddr::parse_ip("0.0.0.0", 40000));
  for (const auto& c : {host, srflx, relay}) {
    ASSERT_TRUE(c);
    const auto text = c->to_sdp();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The text has no "a=", which the writer of a session description adds.
    EXPECT_EQ(text.rfind("candidate:", 0), 0u);
    auto back = parse_candidate(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, *c) << text;
  }
  EXPECT_EQ(host->send_address(), host->address);
  // A server reflexive address is the outside of a NAT and no local socket holds it, so sending
  // uses the related address. A relayed candidate sends from its own address, although it has a
  // related one too.
  EXPECT_EQ(srflx->send_address().to_string(), "10.77.0.1:40000");
  EXPECT_EQ(relay->send_address(), relay->address);
  // Direct paths must rank above those through a NAT's mapping, and relays last.
  EXPECT_GT(host->priority, srflx->priority);
  EXPECT_GT(srflx->priority, relay->priority);
}

// The refused rows are the unspecified address, broadcast, two multicast addresses and a
// link-local one; the refusal is an empty result. Loopback stays usable.
TEST(CandidateText, ConstructorsRefuseUnusableAddresses) {
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.1.2.3", "169.254.10.1"})
    EXPECT_FALSE(Candidate::host(*SocketAddr::parse_ip(ip, 5000))) << ip;
  EXPECT_TRUE(Candidate::host(*SocketAddr::parse_ip("127.0.0.1", 5000)));
}
