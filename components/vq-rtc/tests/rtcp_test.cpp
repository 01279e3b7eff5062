// RTCP that a receiver sends us, and the SRTCP round trip between two SRTP contexts.
#include <gtest/gtest.h>

#include "rtcp.hpp"
#include "srtp_context.hpp"

using namespace vq::rtc;

// Hands RTCP packets, made by the rtcp builders or written out by hand, to rtcp::parse and checks
// that the typed items come back in the order of the wire. The last test runs one packet through
// two SRTP contexts made from the same keying bytes, one for each DTLS role, so that what one side
// protects the other must open.
TEST(Rtcp, CompoundWithReportNackPliFir) {
  rtcp::ReportBlock blk{0xAAAA, 64, -3, 70000, 12, 5, 6};
  Bytes compound = rtcp::build_receiver_report(1, blk);
  Bytes nack = rtcp::build_nack(1, 0xAAAA, {100, 101});
  // A second NACK item with a bitmask: 200 and 200+1+2 and 200+16.
  nack.insert(nack.end(), {0x00, 0xC8, 0x80, 0x04});
  // The length field counts 32-bit words minus one. The four bytes just appended are one more
  // word, so 3 becomes 4; without this the parser would take them for the start of the next
  // packet.
  nack[3] += 1;
  const Bytes pli = rtcp::build_pli(1, 0xBBBB);
  // The media field of the header is zero; the target 0xCCCC stands in the entry behind it,
  // followed by the command sequence number 7.
  const Bytes fir{0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xCC, 0xCC, 7, 0, 0, 0};
  for (const Bytes* part : std::initializer_list<const Bytes*>{&nack, &pli, &fir}) compound.insert(compound.end(), part->begin(), part->end());
  const auto items = rtcp::parse(compound);
  ASSERT_EQ(items.size(), 4u);
  const auto& rr = std::get<rtcp::ReceiverReport>(items[0]);
  ASSERT_EQ(rr.blocks.size(), 1u);
  EXPECT_EQ(rr.blocks[0].fraction_lost, 64);
  EXPECT_EQ(rr.blocks[0].cumulative_lost, -3);
  EXPECT_EQ(rr.blocks[0].highest_sequence, 70000u);
  // The mask 0x8004 has bits 2 and 15 set, and bit i stands for base + i + 1, so 200 also gives
  // 203 and 216.
  EXPECT_EQ(std::get<rtcp::Nack>(items[1]).sequences, (std::vector<std::uint16_t>{100, 101, 200, 203, 216}));
  EXPECT_EQ(std::get<rtcp::Pli>(items[2]).media, 0xBBBBu);
  EXPECT_EQ(std::get<rtcp::Fir>(items[3]).media, std::vector<std::uint32_t>{0xCCCC});
  // Truncations keep what was complete and never read past the end.
  for (std::size_t n = 0; n < compound.size(); ++n) {
    const auto part = rtcp::parse(ByteView(compound.data(), n));
    EXPECT_LE(part.size(), 4u);
  }
}

// Arrivals travel as deltas in ticks of 250 microseconds, hence the tolerance. 1'019'000 after
// 1'020'000 is -4 ticks; 1'200'000 after that is 724, too large for a one-byte delta. Index 6 is
// sequence 65536, which wraps to 0.
TEST(Rtcp, TransportFeedbackRoundTrip) {
  const std::vector<std::optional<std::int64_t>> arrivals = {
      1'000'000, 1'000'250, std::nullopt, 1'020'000, 1'019'000 /* reordered: negative delta */, std::nullopt,
      1'200'000 /* large delta */, 1'200'500, 1'201'000};
  const auto packet = rtcp::build_transport_feedback(1, 2, 65530, 9, arrivals);
  const auto items = rtcp::parse(packet);
  ASSERT_EQ(items.size(), 1u);
  const auto& f = std::get<rtcp::TransportFeedback>(items[0]);
  EXPECT_EQ(f.base_sequence, 65530);
  EXPECT_EQ(f.feedback_count, 9);
  ASSERT_EQ(f.packets.size(), arrivals.size());
  EXPECT_EQ(f.packets[6].first, 0) << "sequence numbers wrap";
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    ASSERT_EQ(f.packets[i].second.has_value(), arrivals[i].has_value()) << i;
    if (arrivals[i]) {
      EXPECT_NEAR(static_cast<double>(*f.packets[i].second), static_cast<double>(*arrivals[i]), 250) << i;
    }
  }
}

TEST(Rtcp, SenderReportAndSdes) {
  auto sr = rtcp::build_sender_report(0x1234, 0x0102030405060708ull, 90000, 10, 1000);
  EXPECT_EQ(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);
  const auto sdes = rtcp::build_sdes_cname(0x1234, "abcdef");
  EXPECT_EQ(sdes.size() % 4, 0u);
  EXPECT_EQ(sdes[1], 202);
  EXPECT_TRUE(rtcp::parse(sdes).empty()) << "SDES carries nothing for the sender";
}

TEST(Srtp, RtcpRoundTripBetweenTheTwoDtlsRoles) {
  for (auto profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
    Bytes keying(SrtpContext::keying_length(profile));
    // Distinct bytes give the two directions different keys; with equal bytes the last check of
    // the loop would fail.
    for (std::size_t i = 0; i < keying.size(); ++i) keying[i] = static_cast<std::uint8_t>(i);
    auto server = SrtpContext::create(profile, keying, true);
    auto client = SrtpContext::create(profile, keying, false);
    ASSERT_TRUE(server.ok() && client.ok());
    const Bytes plain = rtcp::build_pli(7, 8);
    Bytes packet = plain;
    ASSERT_TRUE((*client)->protect_rtcp(packet).ok());
    EXPECT_GT(packet.size(), plain.size());
    Bytes tampered = packet;
    // Byte 10 lies behind the eight clear header bytes. The damaged copy goes first, so its
    // failure must not make the replay check refuse the genuine packet.
    tampered[10] ^= 1;
    EXPECT_FALSE((*server)->unprotect_rtcp(tampered).ok());
    ASSERT_TRUE((*server)->unprotect_rtcp(packet).ok());
    EXPECT_EQ(packet, plain);
    Bytes own = plain;
    ASSERT_TRUE((*server)->protect_rtcp(own).ok());
    EXPECT_FALSE((*server)->unprotect_rtcp(own).ok()) << "each direction has its own key";
  }
  EXPECT_FALSE(SrtpContext::create(SrtpProfile::AeadAes128Gcm, Bytes(10), true).ok());
}
