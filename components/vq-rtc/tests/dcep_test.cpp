// DCEP messages, and data channels between two of our SCTP associations over usrsctp.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include "crc32c.hpp"
#include "dcep.hpp"
#include "sctp_association.hpp"

using namespace vq::rtc;
using namespace std::chrono_literals;

TEST(Dcep, OpenRoundTripsForEveryChannelType) {
  const dcep::Open cases[] = {
      {0x00, 0, 0, "control", ""},
      {0x81, 0, 0, "pointer", ""},
      {0x02, 256, 3000, "timed", "proto"},
      {0x80, 0, 0, "", ""},
  };
  for (const auto& o : cases) {
    const auto wire = dcep::encode(o);
    auto back = dcep::parse(wire);
    ASSERT_TRUE(back) << o.label;
    EXPECT_EQ(std::get<dcep::Open>(*back), o);
  }
  // The pointer channel's exact bytes.
  EXPECT_EQ(dcep::encode(cases[1]), (Bytes{0x03, 0x81, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 'p', 'o', 'i', 'n', 't', 'e', 'r'}));
  EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::parse(dcep::encode_ack())));
}

TEST(Dcep, MalformedMessagesAreRefused) {
  const Bytes cases[] = {
      {},
      {0x02, 0x00},                                      // ACK with a tail
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a'},   // label longer than the message
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a'},   // trailing byte
      {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // unknown channel type
      {0x04},                                            // unknown message
      {0x03, 0x00, 0, 0},                                // truncated header
  };
  for (const auto& b : cases) EXPECT_FALSE(dcep::parse(b)) << b.size();
}

namespace {

// Two associations wired back to back (no DTLS in between), on a virtual clock.
struct SctpPair : ::testing::Test {
  SctpAssociation server{true, 5000, 5000, 262144};
  SctpAssociation client{false, 5000, 5000, 262144};
  Instant now = Instant{} + 1000h;
  std::vector<ChannelEvent> server_events, client_events;

  void pump(int rounds = 50) {
    for (int i = 0; i < rounds; ++i) {
      bool moved = false;
      while (auto p = server.poll_packet()) {
        client.handle_packet(*p);
        moved = true;
      }
      while (auto p = client.poll_packet()) {
        server.handle_packet(*p);
        moved = true;
      }
      while (auto e = server.poll_event()) server_events.push_back(std::move(*e));
      while (auto e = client.poll_event()) client_events.push_back(std::move(*e));
      if (!moved) {
        now += 10ms;
        SctpAssociation::advance_timers(now);
      }
    }
  }
  // Both ends connected and a reliable channel "files" opened by the server; its id.
  std::uint16_t connect_and_open_files() {
    SctpAssociation::advance_timers(now);
    EXPECT_TRUE(server.connect().ok());
    EXPECT_TRUE(client.connect().ok());
    pump();
    EXPECT_TRUE(server.open_channel([] { ChannelConfig c; c.label = "files"; return c; }()).ok());
    pump();
    const auto opened = of<ChannelOpened>(server_events);
    return opened.empty() ? 0 : opened.front().id;
  }
  template <class T>
  std::vector<T> of(const std::vector<ChannelEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
};

}  // namespace

TEST_F(SctpPair, ChannelsOpenCarryLargeMessagesAndClose) {
  SctpAssociation::advance_timers(now);
  ChannelConfig pointer{"pointer", "", false, 0u, std::nullopt, 0};
  ChannelConfig control{"control", "", true, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE(server.open_channel(pointer).ok());  // before the association is up
  ASSERT_TRUE(server.connect().ok());
  ASSERT_TRUE(client.connect().ok());
  pump();
  ASSERT_TRUE(server.established() && client.established());
  ASSERT_TRUE(server.open_channel(control).ok());
  pump();

  auto opened = of<ChannelOpened>(client_events);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].config.label, "pointer");
  EXPECT_FALSE(opened[0].config.ordered);
  EXPECT_EQ(opened[0].config.max_retransmits, 0u);
  EXPECT_EQ(opened[0].id % 2, 1) << "the DTLS server opens odd streams";
  EXPECT_EQ(opened[1].config.label, "control");
  EXPECT_TRUE(opened[1].config.ordered);
  EXPECT_FALSE(opened[1].config.max_retransmits);
  ASSERT_EQ(of<ChannelOpened>(server_events).size(), 2u) << "the ACKs arrived";
  const auto id = opened[1].id;
  EXPECT_TRUE(server.is_open(id));

  for (std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{65536}, std::size_t{0}}) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(server.send(id, true, b).value(), ChannelWrite::Written);
    ASSERT_EQ(client.send(id, false, b).value(), ChannelWrite::Written);
    pump();
    auto to_client = of<ChannelMessage>(client_events);
    auto to_server = of<ChannelMessage>(server_events);
    ASSERT_FALSE(to_client.empty());
    ASSERT_FALSE(to_server.empty());
    EXPECT_EQ(to_client.back().bytes, b);
    EXPECT_TRUE(to_client.back().binary);
    EXPECT_EQ(to_server.back().bytes, b);
    EXPECT_FALSE(to_server.back().binary);
    client_events.clear();
    server_events.clear();
  }
  EXPECT_EQ(server.buffered_amount(id), 0u) << "everything acknowledged";

  server.close_channel(id);
  pump();
  ASSERT_EQ(of<ChannelClosed>(client_events).size(), 1u);
  ASSERT_EQ(of<ChannelClosed>(server_events).size(), 1u);
  EXPECT_FALSE(server.is_open(id));
  EXPECT_FALSE(server.send(id, true, Bytes{1}).ok());
}

TEST_F(SctpPair, BufferedAmountFallsToTheLowThreshold) {
  const auto id = connect_and_open_files();
  server.set_buffered_amount_low_threshold(id, 8192);
  // More than usrsctp's send buffer holds: the rest waits in the channel.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(server.send(id, true, Bytes(32768, 1)).ok());
  EXPECT_GT(server.buffered_amount(id), 8192u);
  pump(400);
  EXPECT_EQ(server.buffered_amount(id), 0u);
  EXPECT_EQ(of<ChannelBufferedAmountLow>(server_events).size(), 1u);
  EXPECT_EQ(of<ChannelMessage>(client_events).size(), 64u);
  EXPECT_FALSE(server.send(id, true, Bytes(262145, 1)).ok()) << "larger than the peer accepts";
}

// A bulk transfer is paced by the congestion window alone: usrsctp's max burst (4 packets after
// each SACK) held packets back some 1,000 times per 64 MiB while the window had room for them.
TEST_F(SctpPair, ABulkTransferIsNotHeldBackByAMaxBurst) {
  const auto id = connect_and_open_files();
  sctpstat before{};
  usrsctp_get_stat(&before);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(server.send(id, true, Bytes(65536, 2)).ok());
  pump(2000);
  sctpstat after{};
  usrsctp_get_stat(&after);
  EXPECT_EQ(of<ChannelMessage>(client_events).size(), 64u);
  EXPECT_GT(after.sctps_senddata - before.sctps_senddata, 3000u) << "the transfer went through usrsctp";
  EXPECT_EQ(after.sctps_maxburstqueued - before.sctps_maxburstqueued, 0u);
}

TEST_F(SctpPair, PacketsCarryTheirChecksumAndACorruptedOneIsDropped) {
  SctpAssociation::advance_timers(now);
  ASSERT_TRUE(server.connect().ok());
  ASSERT_TRUE(client.connect().ok());
  // Every packet of the handshake leaves with a valid checksum.
  for (int i = 0; i < 20; ++i) {
    while (auto p = server.poll_packet()) {
      ASSERT_TRUE(sctp_checksum_valid(p->data(), p->size()));
      client.handle_packet(*p);
    }
    while (auto p = client.poll_packet()) {
      ASSERT_TRUE(sctp_checksum_valid(p->data(), p->size()));
      server.handle_packet(*p);
    }
  }
  ASSERT_TRUE(server.established() && client.established());
  ASSERT_TRUE(server.open_channel([] { ChannelConfig c; c.label = "files"; return c; }()).ok());
  pump();
  const auto id = of<ChannelOpened>(server_events).at(0).id;
  client_events.clear();

  // Five messages of a packet each; the first one's packet is damaged on the way.
  std::vector<Bytes> sent;
  for (int m = 0; m < 5; ++m) {
    Bytes message(1000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i + m);
    ASSERT_EQ(server.send(id, true, message).value(), ChannelWrite::Written);
    sent.push_back(message);
    if (m == 0) {
      auto packet = server.poll_packet();
      ASSERT_TRUE(packet);
      ASSERT_TRUE(sctp_checksum_valid(packet->data(), packet->size()));
      (*packet)[packet->size() - 100] ^= 0x40;  // in the message
      client.handle_packet(*packet);
      while (auto e = client.poll_event()) client_events.push_back(std::move(*e));
      EXPECT_TRUE(of<ChannelMessage>(client_events).empty()) << "the damaged packet was taken";
    }
  }
  // The others' acknowledgements report the gap, and the first one is sent again.
  pump();
  const auto got = of<ChannelMessage>(client_events);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t m = 0; m < sent.size(); ++m) EXPECT_EQ(got[m].bytes, sent[m]) << m;
}
