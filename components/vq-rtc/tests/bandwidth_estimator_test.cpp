// The send-side estimate against simulated links: steady, queueing (growing delay) and lossy.
#include <gtest/gtest.h>

#include "bandwidth_estimator.hpp"

using namespace vq::rtc;
using namespace std::chrono_literals;

namespace {

// Sends 1200-byte packets at send_bps through a link of link_bps (a queue: arrival times stretch
// when the link is slower) with the given loss, and feeds feedback every 100 ms.
struct Link {
  BandwidthEstimator bwe{1'000'000};
  Instant now = Instant{} + 100h;
  std::uint16_t seq = 0;
  std::int64_t link_free_us = 0;
  double loss_accumulator = 0;

  void run(double send_bps, double link_bps, double loss, Duration length) {
    const auto interval = std::chrono::microseconds(static_cast<std::int64_t>(1200 * 8 / send_bps * 1e6));
    const Instant end = now + length;
    Instant next_feedback = now + 100ms;
    std::vector<std::optional<std::int64_t>> arrivals;
    std::uint16_t base = seq;
    while (now < end) {
      bwe.on_packet_sent(seq, now, 1200);
      const std::int64_t send_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
      loss_accumulator += loss;  // evenly spread losses
      if (loss_accumulator >= 1.0) {
        loss_accumulator -= 1.0;
        arrivals.push_back(std::nullopt);
      } else {
        link_free_us = std::max(link_free_us, send_us) + static_cast<std::int64_t>(1200 * 8 / link_bps * 1e6);
        arrivals.push_back(link_free_us + 20'000);
      }
      ++seq;
      now += interval;
      if (now >= next_feedback) {
        rtcp::TransportFeedback fb;
        fb.base_sequence = base;
        for (std::size_t i = 0; i < arrivals.size(); ++i)
          fb.packets.emplace_back(static_cast<std::uint16_t>(base + i), arrivals[i]);
        bwe.on_feedback(fb, now);
        arrivals.clear();
        base = seq;
        next_feedback = now + 100ms;
      }
    }
  }
};

}  // namespace

TEST(BandwidthEstimator, SeededAndGrowsOnAClearLink) {
  Link link;
  EXPECT_EQ(link.bwe.estimate(), 1'000'000u);
  link.run(1'500'000, 10'000'000, 0, 5s);
  EXPECT_GT(link.bwe.estimate(), 1'500'000u) << "grows past what is sent, within reach of it";
  EXPECT_LT(link.bwe.estimate(), 3'000'000u);
  EXPECT_NEAR(static_cast<double>(*link.bwe.acked_bitrate()), 1'500'000, 150'000);
}

TEST(BandwidthEstimator, QueueingDelayBringsItUnderTheLinkRate) {
  Link link;
  link.run(1'500'000, 10'000'000, 0, 2s);
  link.run(1'500'000, 600'000, 0, 4s);  // the queue grows: over-use
  EXPECT_EQ(link.bwe.usage(), BandwidthEstimator::Usage::Overusing);
  EXPECT_LT(link.bwe.estimate(), 600'000u);
}

TEST(BandwidthEstimator, HeavyLossLowersItAndItRecovers) {
  Link link;
  link.run(1'000'000, 10'000'000, 0, 2s);
  const auto before = link.bwe.estimate();
  link.run(1'000'000, 10'000'000, 0.3, 3s);
  EXPECT_NEAR(link.bwe.loss_fraction(), 0.3, 0.1);
  EXPECT_LT(link.bwe.estimate(), before / 2);
  const auto low = link.bwe.estimate();
  link.run(1'000'000, 10'000'000, 0, 8s);
  EXPECT_GT(link.bwe.estimate(), 2 * low);
  // Moderate loss (between 2 and 10 %) holds the loss-based part.
  Link mid;
  mid.run(1'000'000, 10'000'000, 0.05, 3s);
  EXPECT_GE(mid.bwe.estimate(), 900'000u);
}

TEST(BandwidthEstimator, FeedbackForUnknownPacketsChangesNothing) {
  BandwidthEstimator bwe(500'000);
  rtcp::TransportFeedback fb;
  fb.base_sequence = 100;
  fb.packets = {{100, 1000}, {101, std::nullopt}};
  EXPECT_FALSE(bwe.on_feedback(fb, Instant{}));
  EXPECT_EQ(bwe.estimate(), 500'000u);
}

TEST(BandwidthEstimator, AReceiversStallAfterAPauseOfTheFeedbackIsNoQueue) {
  // 3 Mbit/s over a 20 Mbit/s link, reported every 50 ms. Then no report comes for half a second
  // while we go on sending: the receiver's thread did not run. It stamped the first packet of
  // that time as it came and the rest only when it ran again, 300 ms on (a "queue" of up to
  // 300 ms, few bytes over a long span: about 1 Mbit/s acknowledged), and its next report, sent
  // in the same moment, has the packets after the stall on time. On a link that falls, the
  // queue stands in the later reports as well.
  for (const bool link_fell : {false, true}) {
    SCOPED_TRACE(link_fell ? "the link fell to 1 Mbit/s" : "the receiver stalled");
    BandwidthEstimator bwe{1'000'000};
    Instant now = Instant{} + 100h;
    std::uint16_t seq = 0;
    const auto us = [](Instant t) {
      return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    constexpr auto kEvery = 3200us;  // 1200 bytes at 3 Mbit/s
    rtcp::TransportFeedback fb;
    const auto send = [&](std::int64_t arrival_us) {
      bwe.on_packet_sent(seq, now, 1200);
      if (fb.packets.empty()) fb.base_sequence = seq;
      fb.packets.emplace_back(seq++, arrival_us);
    };
    const auto report = [&] {
      bwe.on_feedback(fb, now);
      fb.packets.clear();
    };
    for (int i = 1; i <= 1500; ++i) {
      send(us(now) + 20'000);
      now += kEvery;
      if (i % 16 == 0) report();
    }
    const auto before = bwe.estimate();
    const Instant paused = now;
    std::int64_t link_free_us = us(now) + 20'000;
    const auto arrival = [&](int i) {
      if (link_fell) return link_free_us = std::max(link_free_us, us(now) + 20'000) + 9'600;  // 1 Mbit/s
      // The first on time, the rest of the first 300 ms stamped when the stall ends.
      return i == 0 || now >= paused + 300ms ? us(now) + 20'000 : us(paused) + 320'000 + i * 10;
    };
    // The reports, sent in one moment once it runs again: the first covers the first 150 ms.
    int i = 0;
    for (; now < paused + 150ms; ++i, now += kEvery) send(arrival(i));
    rtcp::TransportFeedback first = fb;
    fb.packets.clear();
    for (; now < paused + 500ms; ++i, now += kEvery) send(arrival(i));
    bwe.on_feedback(first, now);
    report();
    if (!link_fell) {
      EXPECT_GE(bwe.estimate(), before * 8 / 10) << "backed off for the receiver's stall";
    } else {
      // A link that fell keeps showing a queue in every report after.
      for (int k = 1; k <= 160; ++k, ++i, now += kEvery) {
        send(arrival(i));
        if (k % 16 == 0) report();
      }
      EXPECT_LE(bwe.estimate(), 1'000'000u) << "did not back off from a link that fell";
    }
  }
}
