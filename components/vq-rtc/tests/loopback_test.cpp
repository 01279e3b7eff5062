// The whole offering stack against an answering peer made of our own parts (a controlled ICE
// agent, a DTLS client, an SCTP association and SRTP), on a virtual clock with no network.
#include <gtest/gtest.h>

#include "loopback_link.hpp"

TEST_F(Loopback, ConnectsOpensChannelsAndCarriesMessages) {
  connect();
  EXPECT_EQ(session->ice_state(), IceConnectionState::Connected);
  ASSERT_TRUE(session->remote_fingerprint());
  EXPECT_EQ(session->remote_fingerprint()->bytes, peer.cert->fingerprint().bytes);
  EXPECT_EQ(peer.dtls->peer_fingerprint("sha-256")->bytes, session->local_fingerprint().bytes);
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].config.label, "control");
  ASSERT_TRUE(session->channel_is_open(opened[0].id));
  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes(70000, 3)).ok());
  ASSERT_TRUE(peer.sctp->send(opened[0].id, true, Bytes{9, 8, 7}).ok());
  run(300ms);
  const auto received = of<ChannelMessage>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, (Bytes{9, 8, 7}));
  bool peer_got = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) peer_got = m->bytes == Bytes(70000, 3);
  EXPECT_TRUE(peer_got);
}

// Data-channel packets in their DTLS records fill datagrams up to the 1,200 bytes RTP keeps to,
// and no further.
TEST_F(Loopback, ChannelDataFillsDatagramsUpTo1200Bytes) {
  connect();
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  largest_sent = 0;
  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes(200000, 5)).ok());
  run(1s);
  bool peer_got = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) peer_got = m->bytes == Bytes(200000, 5);
  EXPECT_TRUE(peer_got);
  EXPECT_LE(largest_sent, 1200u);
  EXPECT_GT(largest_sent, 1150u);
}

TEST_F(Loopback, ChannelsAddedAfterConnectingNegotiateTheApplicationMedia) {
  offer_and_answer(std::nullopt, false);
  run(500ms);
  ASSERT_EQ(of<Connected>().size(), 1u);
  ChannelConfig later;
  later.label = "files";
  ASSERT_TRUE(session->add_channel(later).ok());
  auto second = session->create_offer();
  ASSERT_TRUE(second);
  auto answer = parse_sdp(peer.answer_for(second->sdp, peer.cert->fingerprint()));
  ASSERT_EQ(answer->media.size(), 3u);
  ASSERT_TRUE(session->accept_answer(*second, *answer).ok());
  run(500ms);
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].config.label, "files");
}

TEST_F(Loopback, FingerprintMismatchIsAnError) {
  auto other = DtlsCertificate::generate();
  offer_and_answer((*other)->fingerprint());
  run(500ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "DTLS fingerprint mismatch");
  EXPECT_TRUE(of<Connected>().empty());
  EXPECT_FALSE(session->alive());
}

// The session wakes when its next timer is due. While data-channel packets flow, usrsctp's
// timers tick every 10 ms; an association that carried nothing (heartbeats aside) for a second
// ticks coarsely, and a message sent then still goes out at once and arrives. (usrsctp times its
// heartbeats by the wall clock, so they do not come up in this test; which packets count is
// tested in SctpTraffic.)
TEST_F(Loopback, AQuietAssociationLetsTheSessionSleep) {
  connect();
  const auto opened = of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  // Runs the session as a program would, waking only when it asks to; the wake-ups it took.
  auto run_by_timeouts = [&](Duration total) {
    int wakeups = 0;
    const Instant end = now + total;
    while (now < end) {
      Instant next = end;
      for (int guard = 0; guard < 10000; ++guard) {
        auto out = session->poll_output();
        if (auto* t = std::get_if<Timeout>(&out)) {
          next = std::min(next, t->at);
          break;
        }
        if (auto* d = std::get_if<Datagram>(&out); d && d->destination == kTheirs) peer.receive(now, *d);
        if (auto* e = std::get_if<Event>(&out)) events.push_back(std::move(*e));
      }
      peer.pump(now);
      while (!peer.outbox.empty()) {
        auto d = std::move(peer.outbox.front());
        peer.outbox.pop_front();
        if (session->accepts(d)) session->handle_receive(now, d);
      }
      now = std::max(next, now + 1ms);
      session->handle_timeout(now);
      ++wakeups;
    }
    return wakeups;
  };
  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes(3000, 1)).ok());
  const int busy = run_by_timeouts(500ms);
  run_by_timeouts(2s);
  const int quiet = run_by_timeouts(2s);
  EXPECT_GE(busy, 30) << "packets flowed in the first half second";
  EXPECT_LE(quiet, 2 * 2000 / 250 + 4) << "two quiet seconds";

  ASSERT_TRUE(session->channel_send(opened[0].id, true, Bytes{4, 5, 6}).ok());
  run_by_timeouts(50ms);
  bool arrived = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) arrived = arrived || m->bytes == Bytes{4, 5, 6};
  EXPECT_TRUE(arrived);
}

TEST_F(Loopback, DisconnectSendsCloseNotifyAndStops) {
  connect();
  session->disconnect();
  int datagrams = 0;
  for (auto out = session->poll_output(); std::holds_alternative<Datagram>(out); out = session->poll_output()) {
    peer.receive(now, std::get<Datagram>(out));
    ++datagrams;
  }
  EXPECT_GE(datagrams, 1);
  EXPECT_TRUE(peer.dtls->closed_by_peer());
  EXPECT_TRUE(std::holds_alternative<Timeout>(session->poll_output()));
  EXPECT_FALSE(session->alive());
  EXPECT_FALSE(session->accepts({kTheirs, kOurs, Bytes(30, 22)}));
}

// A peer that closes in order (SCTP SHUTDOWN, DTLS close_notify, or the one right after the
// other, as a browser closing its connection does) ends the session: what it sent before still
// arrives, each channel is reported closed, and there is no error.
TEST(LoopbackClose, AnOrderlyCloseFromThePeerEndsTheSessionWithoutAnError) {
  struct Case {
    const char* name;
    bool sctp_shutdown;
    bool dtls_close;
  };
  for (const Case c : {Case{"SCTP SHUTDOWN", true, false}, Case{"DTLS close_notify", false, true},
                       Case{"SCTP SHUTDOWN, then DTLS close_notify at once", true, true}}) {
    SCOPED_TRACE(c.name);
    Link l;
    l.connect();
    if (::testing::Test::HasFatalFailure()) return;
    const auto opened = l.of<ChannelOpened>();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(l.peer.sctp->send(opened[0].id, true, Bytes{7, 8}).ok());
    l.peer.pump(l.now);
    if (c.sctp_shutdown) l.peer.sctp->shutdown();
    if (c.dtls_close) {
      l.peer.pump(l.now);
      l.peer.dtls->close();
    }
    l.run(500ms);
    EXPECT_TRUE(l.errors.empty()) << l.errors[0].text;
    EXPECT_FALSE(l.session->alive());
    const auto messages = l.of<ChannelMessage>();
    ASSERT_EQ(messages.size(), 1u) << "what the peer sent before it closed";
    EXPECT_EQ(messages[0].bytes, (Bytes{7, 8}));
    const auto closed = l.of<ChannelClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].id, opened[0].id);
    EXPECT_FALSE(l.session->channel_send(opened[0].id, true, Bytes{1}).ok());
    if (c.sctp_shutdown && !c.dtls_close) {
      EXPECT_TRUE(l.peer.dtls->closed_by_peer()) << "our own close_notify answers";
    }
  }
}

// Datagrams from the peer's address holding DTLS records anyone can forge, no key needed: the
// session drops them and goes on; an authenticated close from the peer still ends it.
TEST_F(Loopback, ForgedDtlsRecordsFromThePeersAddressLeaveTheSessionUp) {
  connect();
  const auto id = of<ChannelOpened>().at(0).id;
  // Seen in the field: an alert of epoch 1 two bytes long, shorter than the AEAD overhead.
  std::vector<Bytes> forged{{0x15, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x02, 0x28}};
  std::uint16_t sequence = 0x1000;
  for (std::uint8_t type : {20, 21, 22, 23, 40})
    for (std::uint16_t epoch : {0, 1, 2})
      for (std::size_t length = 0; length <= 64; ++length) {
        Bytes b{type, 0xfe, 0xfd, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0,
                static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0,
                static_cast<std::uint8_t>(length)};
        ++sequence;
        b.resize(b.size() + length, 0x5a);
        forged.push_back(std::move(b));
      }
  for (const auto& bytes : forged) {
    const Datagram d{kTheirs, kOurs, bytes};
    ASSERT_TRUE(session->accepts(d));
    session->handle_receive(now, d);
    step();
    ASSERT_TRUE(errors.empty()) << errors[0].text << " after " << bytes.size() << " bytes of type " << int{bytes[0]}
                                << ", epoch " << int{bytes[4]};
  }
  EXPECT_TRUE(session->alive());
  EXPECT_EQ(session->ice_state(), IceConnectionState::Connected);

  ASSERT_TRUE(session->channel_send(id, true, Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(peer.sctp->send(id, true, Bytes{4, 5}).ok());
  run(300ms);
  const auto received = of<ChannelMessage>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, (Bytes{4, 5}));
  bool peer_got = false;
  for (const auto& e : peer.channel_events)
    if (auto* m = std::get_if<ChannelMessage>(&e)) peer_got = m->bytes == Bytes{1, 2, 3};
  EXPECT_TRUE(peer_got);
  EXPECT_EQ(of<Connected>().size(), 1u);

  peer.dtls->close();
  run(50ms);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(of<ChannelClosed>().size(), 1u);
  EXPECT_FALSE(session->alive());
}

TEST(LoopbackPeers, TwoSessionsRunSideBySide) {
  // Several technicians: one session each, their associations in the one usrsctp stack.
  Link a, b;
  a.offer_and_answer();
  b.offer_and_answer();
  for (int i = 0; i < 100; ++i) {
    a.step();
    b.step();
  }
  ASSERT_EQ(a.of<Connected>().size(), 1u);
  ASSERT_EQ(b.of<Connected>().size(), 1u);
  const auto ida = a.of<ChannelOpened>().at(0).id;
  const auto idb = b.of<ChannelOpened>().at(0).id;
  ASSERT_TRUE(a.session->channel_send(ida, true, Bytes(1000, 'a')).ok());
  ASSERT_TRUE(b.session->channel_send(idb, true, Bytes(2000, 'b')).ok());
  a.peer.sctp->close_channel(ida);
  for (int i = 0; i < 60; ++i) {
    a.step();
    b.step();
  }
  auto got = [](const Link& l) {
    std::vector<std::size_t> sizes;
    for (const auto& e : l.peer.channel_events)
      if (auto* m = std::get_if<ChannelMessage>(&e)) sizes.push_back(m->bytes.size());
    return sizes;
  };
  EXPECT_EQ(got(a), std::vector<std::size_t>{1000});
  EXPECT_EQ(got(b), std::vector<std::size_t>{2000});
  EXPECT_EQ(a.of<ChannelClosed>().size(), 1u) << "a close on one peer";
  EXPECT_TRUE(b.of<ChannelClosed>().empty()) << "leaves the other alone";
  EXPECT_TRUE(b.session->channel_is_open(idb));
}
