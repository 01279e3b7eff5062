// The loss cap's arithmetic on a virtual clock: targets from estimates, loss limits, recovery,
// the overall target and its 5 % report threshold, and the bandwidth-drop hold.
#include <gtest/gtest.h>

#include <cmath>

#include "loss_cap.hpp"

using namespace vq::transport;
using namespace std::chrono_literals;

namespace {
const Instant T0 = Instant{} + 1h;
}

TEST(LossCap, TargetFromEstimate) {
  struct Case {
    double estimate;
    std::uint32_t target;
  } cases[] = {
      {100'000, 150'000},      {1'000'000, 950'000},  {30'000'000, 20'000'000}, {999'999.2, 950'000},
      {-5, 150'000},           {std::nan(""), 150'000}, {1e30, 20'000'000},     {157'895, 150'000},
      {157'895.3, 150'001},
  };
  for (const auto& c : cases) EXPECT_EQ(target_from_estimate(c.estimate), c.target) << c.estimate;
}

TEST(LossCap, PeerValueFromTargetOverheadAndAudio) {
  struct Case {
    std::uint32_t target;
    std::optional<std::uint32_t> limit;
    bool severe;
    std::uint32_t overhead;  // per mille
    std::uint64_t audio;
    std::uint32_t value;
  } cases[] = {
      {2'000'000, {}, false, 0, 64'000, 1'936'000},          // target minus audio
      {2'000'000, {}, false, 500, 0, 1'400'000},             // overhead at most 300 per mille
      {2'000'000, {}, false, 50, 0, 1'900'000},
      {2'000'000, 1'800'000, false, 50, 64'000, 1'646'000},  // a share of the limited rate
      {2'000'000, 100'000, false, 0, 0, 1'500'000},          // clamp at 750 per mille
      {2'000'000, 100'000, true, 0, 0, 500'000},             // after severe loss: 250 per mille
      {2'000'000, 1'800'000, false, 0, 0, 1'800'000},
      {200'000, {}, false, 0, 100'000, 150'000},             // floor
      {2'000'000, {}, false, 0, 5'000'000'000ull, 150'000},  // audio rate beyond 32 bits
  };
  for (const auto& c : cases) {
    PeerRates r;
    r.target = c.target;
    r.loss_limit = c.limit;
    r.severe = c.severe;
    r.overhead_share = c.overhead;
    r.audio_rate = c.audio;
    EXPECT_EQ(peer_value(r, true), c.value) << c.target << " " << c.overhead << " " << c.audio;
    EXPECT_EQ(peer_value(r, false), std::nullopt);
  }
  PeerRates no_target;
  EXPECT_EQ(peer_value(no_target, true), std::nullopt);
}

TEST(LossCap, CapFollowsASevereLossLimitOnly) {
  PeerRates r;
  EXPECT_EQ(peer_cap(r), 8'000'000u);
  r.loss_limit = 950'000;
  EXPECT_EQ(peer_cap(r), 8'000'000u);
  r.severe = true;
  EXPECT_EQ(peer_cap(r), 1'000'000u);
  r.loss_limit = 9'000'000;
  EXPECT_EQ(peer_cap(r), 8'000'000u);
}

TEST(LossCap, CapFollowsTheEstimateBehindTheTarget) {
  struct Case {
    std::uint32_t target;
    std::optional<std::uint64_t> estimate;
    std::optional<std::uint32_t> severe_limit;
    std::uint32_t cap;
  };
  const Case cases[] = {
      {20'000'000, std::nullopt, std::nullopt, 21'052'631},  // the encoder's highest target is not held at 8 Mbit/s
      {20'000'000, 45'000'000, std::nullopt, 45'000'000},    // nor the estimate at the target's ceiling
      {950'000, 1'000'000, std::nullopt, 1'000'000},          // no faster than the estimate
      {950'000, 600'000, std::nullopt, 1'000'000},            // nor slower than the target needs
      {150'000, std::nullopt, std::nullopt, 157'894},
      {20'000'000, 21'052'631, 9'000'000, 9'473'684},  // a severe loss limit still lowers it
      {950'000, 1'000'000, 9'000'000, 1'000'000},
      {150'000, 100'000'000'000, std::nullopt, 4'294'967'295},
  };
  for (const auto& c : cases) {
    PeerRates r;
    r.target = c.target;
    r.estimate = c.estimate;
    if (c.severe_limit) {
      r.loss_limit = *c.severe_limit;
      r.severe = true;
    }
    EXPECT_EQ(peer_cap(r), c.cap) << c.target;
  }
}

// Reports of 500 ms with the given sent bytes per report and loss fraction.
struct Feed {
  PeerRates r;
  Instant at = T0;
  std::uint64_t sent = 0;
  Feed() {
    r.target = 2'000'000;
    (void)update_from_egress(r, {0, 0, std::nullopt, at, {}}, at);
  }
  bool report(std::uint64_t bytes, std::optional<double> loss, std::optional<Instant> loss_sent_from = {}) {
    at += 500ms;
    sent += bytes;
    return update_from_egress(r, {sent, 0, loss, at, loss_sent_from}, at);
  }
};

TEST(LossCap, LossLimitSevereAndRecovery) {
  // 125,000 bytes per 500 ms: an egress rate of 2,000,000.
  struct Step {
    std::optional<double> loss;
    std::optional<std::uint32_t> limit;
    bool severe;
    bool key_frame;
  };
  std::vector<Step> steps = {
      {0.1, {}, false, false},               // exactly 10 %: no limit
      {0.5, 950'000, true, false},           // 2,000,000 x 500 x 950 / 1e6
      {0.3, 950'000, true, false},           // 1,330,000 is not below the present limit
      {0.05, 950'000, true, false},          // between 2 % and 10 %: unchanged
      {0.02, 950'000, true, false},          // exactly 2 % is no recovery
      {0.0, 1'092'500, false, true},         // recovery: x 1.15, the severe loss over, one key frame
      {0.0, 1'256'375, false, false},
      {std::nullopt, 1'256'375, false, false},  // no loss fraction: nothing changes
      {0.01, 1'444'831, false, false},
      {0.4, 1'140'000, true, false},         // severe again: 2,000,000 x 600 x 950 / 1e6
      {0.0, 1'311'000, false, true},
      {0.0, 1'507'650, false, false},
      {0.0, 1'733'797, false, false},
      {0.0, 1'993'866, false, false},
      {0.0, {}, false, false},               // grown past the target: the limit gone
  };
  Feed f;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    bool key = f.report(125'000, steps[i].loss);
    EXPECT_EQ(f.r.loss_limit, steps[i].limit) << i;
    EXPECT_EQ(f.r.severe, steps[i].severe) << i;
    EXPECT_EQ(key, steps[i].key_frame) << i;
  }
}

TEST(LossCap, TheReportAfterANewLimitDoesNotLowerItAgain) {
  // After the limit the egress falls to 800,000; the losses of the next report are still those
  // of the faster sending before it.
  Feed f;
  f.report(125'000, 0.5);
  EXPECT_EQ(f.r.loss_limit, 950'000u);
  f.report(50'000, 0.5);
  EXPECT_EQ(f.r.loss_limit, 950'000u) << "the echo of the first decision";
  f.report(50'000, 0.5);
  EXPECT_EQ(f.r.loss_limit, 380'000u) << "losses at the lowered rate: 800,000 x 500 x 950 / 1e6";
  EXPECT_TRUE(f.r.severe);
}

// A receiver's report covers the packets after those its previous report reached. When the first
// of them was sent before the rate fell (the estimate backed off, or a limit was set), its losses
// are those of the faster sending that fall answered: they set no limit and lower none. Taken
// again against the rate of now, the drop of a link ours filled held the picture at a tenth of
// the link for seconds.
TEST(LossCap, LossesOfWhatWasSentBeforeTheRateFellAreAnswered) {
  Feed f;
  const Instant before = f.at;
  set_target(f.r, 1'500'000, f.at + 100ms);  // a back-off
  f.report(125'000, 0.5, before);
  EXPECT_EQ(f.r.loss_limit, std::nullopt);
  EXPECT_FALSE(f.r.severe);
  f.report(125'000, 0.5, f.at - 1ms);  // packets sent after the back-off
  EXPECT_EQ(f.r.loss_limit, 950'000u);
  EXPECT_TRUE(f.r.severe);
  const Instant limit_set = f.at;
  // The same report seen again by later statistics (the receiver reports about once a second),
  // past the report right after the limit: it covers what was sent before the limit.
  f.report(50'000, 0.5, limit_set - 400ms);
  f.report(50'000, 0.5, limit_set - 400ms);
  EXPECT_EQ(f.r.loss_limit, 950'000u);
  f.report(50'000, 0.05, limit_set - 400ms);
  EXPECT_EQ(f.r.loss_limit, 950'000u) << "not clean: no growth";
  f.report(50'000, 0.0, limit_set - 400ms);
  EXPECT_EQ(f.r.loss_limit, 950'000u * 115 / 100) << "clean: grows as ever";
  f.report(50'000, 0.5, f.at - 1ms);
  EXPECT_EQ(f.r.loss_limit, 380'000u) << "losses at the lowered rate still lower it: 800,000 x 500 x 950 / 1e6";

  // A fall under a tenth is no back-off; unknown first packets count as before.
  for (const auto& [target, sent_from] : std::vector<std::pair<std::uint32_t, bool>>{{1'900'000, true}, {1'500'000, false}}) {
    Feed g;
    const Instant sent = g.at;
    set_target(g.r, target, g.at + 100ms);
    g.report(125'000, 0.5, sent_from ? std::optional<Instant>(sent) : std::nullopt);
    EXPECT_EQ(g.r.loss_limit, 950'000u) << target;
  }
}

TEST(LossCap, NoLimitWithoutEgressOrTarget) {
  Feed f;
  EXPECT_FALSE(f.report(0, 0.9));  // rate 0
  EXPECT_EQ(f.r.loss_limit, std::nullopt);
  PeerRates r;
  (void)update_from_egress(r, {0, 0, std::nullopt, T0, {}}, T0);
  (void)update_from_egress(r, {125'000, 0, 0.9, T0 + 500ms, {}}, T0 + 500ms);
  EXPECT_EQ(r.loss_limit, std::nullopt);  // no target yet
}

// A still screen sends a few packets a second: one lost in a report is a loss fraction of a third
// or more. Below the least target's egress rate reported losses set no limit and no severe loss;
// at it they do.
TEST(LossCap, AThinStreamsLossesSetNoLimit) {
  Feed f;
  f.report(3'000, 0.34);  // 48,000 bit/s
  EXPECT_EQ(f.r.loss_limit, std::nullopt);
  EXPECT_FALSE(f.r.severe);
  f.report(9'375, 0.5);  // 150,000 bit/s: 150,000 x 500 x 950 / 1e6
  EXPECT_EQ(f.r.loss_limit, 71'250u);
  EXPECT_TRUE(f.r.severe);
}

TEST(LossCap, OverheadShareIsSmoothed) {
  PeerRates r;
  (void)update_from_egress(r, {0, 0, std::nullopt, T0, {}}, T0);
  // 125,000 bytes left, 25,000 resent, 100,000 bytes of payload handed in: 50,000 bytes of
  // overhead, a third of the 150,000 that left.
  r.screen_payload = 100'000;
  (void)update_from_egress(r, {125'000, 25'000, std::nullopt, T0 + 500ms, {}}, T0 + 500ms);
  EXPECT_EQ(r.overhead_share, 166u);  // (0 + 333) / 2
  // Nothing left: nothing measured.
  (void)update_from_egress(r, {125'000, 25'000, std::nullopt, T0 + 1s, {}}, T0 + 1s);
  EXPECT_EQ(r.overhead_share, 166u);
  // 100,000 bytes left, all payload.
  r.screen_payload = 200'000;
  (void)update_from_egress(r, {225'000, 25'000, std::nullopt, T0 + 1500ms, {}}, T0 + 1500ms);
  EXPECT_EQ(r.overhead_share, 83u);
  // The same time stamp again: no rate, snapshot replaced.
  (void)update_from_egress(r, {999'999, 25'000, std::nullopt, T0 + 1500ms, {}}, T0 + 1500ms);
  EXPECT_EQ(r.overhead_share, 83u);
}

// After a fall of the rate the pacer drains frames handed in before the last report: what leaves
// of them is payload, not overhead. Sent again, it is overhead still.
TEST(LossCap, APacerDrainingItsBacklogIsNoOverhead) {
  PeerRates r;
  r.screen_payload = 300'000;
  (void)update_from_egress(r, {100'000, 0, std::nullopt, T0, {}, 200'000}, T0);
  // 200,000 bytes left (the backlog), 10,000 resent, 20,000 handed in and waiting.
  r.screen_payload = 320'000;
  (void)update_from_egress(r, {300'000, 10'000, std::nullopt, T0 + 500ms, {}, 20'000}, T0 + 500ms);
  EXPECT_EQ(r.overhead_share, 23u);  // (0 + 10,000 / 210,000) / 2
}

// The share measured at the old rate holds at the new one: what the encoder is given after a
// fall is the new target less its share, at once. A thin stream is not measured.
TEST(LossCap, OverheadAfterAFallAndOnAThinStream) {
  PeerRates r;
  r.target = 12'000'000;
  (void)update_from_egress(r, {0, 0, std::nullopt, T0, {}}, T0);
  // 500 ms at 12 Mbit/s: 750,000 bytes left, 720,000 of them payload (4 % headers).
  r.screen_payload = 720'000;
  (void)update_from_egress(r, {750'000, 0, std::nullopt, T0 + 500ms, {}}, T0 + 500ms);
  (void)update_from_egress(r, {750'000, 0, std::nullopt, T0 + 500ms, {}}, T0 + 500ms);
  r.screen_payload = 1'440'000;
  (void)update_from_egress(r, {1'500'000, 0, std::nullopt, T0 + 1s, {}}, T0 + 1s);
  EXPECT_EQ(r.overhead_share, 30u);
  set_target(r, 1'500'000, T0 + 1s);
  EXPECT_EQ(peer_value(r, true), 1'455'000u);
  // A still screen: 4 kB in a second (32 kbit/s), half of it copies of last packets.
  r.screen_payload += 2'000;
  (void)update_from_egress(r, {1'502'000, 2'000, std::nullopt, T0 + 2s, {}}, T0 + 2s);
  EXPECT_EQ(r.overhead_share, 30u);
}

TEST(LossCap, AudioRateSampledEvery250Ms) {
  PeerRates r;
  sample_audio(r, T0);
  r.audio_bytes = 2'000;
  sample_audio(r, T0 + 249ms);
  EXPECT_EQ(r.audio_rate, 0u);
  sample_audio(r, T0 + 250ms);
  EXPECT_EQ(r.audio_rate, 32'000u);  // (0 + 64,000) / 2
  r.audio_bytes = 4'000;
  sample_audio(r, T0 + 500ms);
  EXPECT_EQ(r.audio_rate, 48'000u);
}

TEST(LossCap, ReportThresholdIsFivePercent) {
  std::optional<std::uint32_t> previous;
  struct Step {
    std::uint32_t overall;
    std::optional<std::uint32_t> reported;
  } steps[] = {
      {1'000'000, 1'000'000},  // the first is always reported
      {1'049'999, {}},         {950'001, {}},
      {1'050'000, 1'050'000},  // exactly 5 %
      {997'500, 997'500},      // 5 % of 1,050,000 down
      {997'500, {}},
  };
  for (const auto& s : steps) EXPECT_EQ(report_overall(previous, s.overall), s.reported) << s.overall;
}

TEST(LossCap, DropHoldEntersStaysAndReleases) {
  struct Step {
    Duration at;
    std::optional<std::uint32_t> target;
    bool hold;
  };
  // Falls from 2,000,000 to 900,000 within 2 s; held 2 s at least, released at 1,400,000.
  std::vector<Step> steps = {
      {0ms, 2'000'000, false},   {1s, 900'000, true},      {1500ms, std::nullopt, true},
      {2s, 1'400'000, true},     // under 2 s since the start: still held
      {3100ms, 1'400'000, false},  // 700 per mille of the held maximum, 2 s passed
  };
  PeerRates r;
  for (const auto& s : steps) EXPECT_EQ(update_drop_hold(r, T0 + s.at, s.target), s.hold) << s.at.count();

  // Staying low releases after 30 s whatever the target.
  PeerRates low;
  EXPECT_FALSE(update_drop_hold(low, T0, 2'000'000));
  EXPECT_TRUE(update_drop_hold(low, T0 + 1s, 500'000));
  EXPECT_TRUE(update_drop_hold(low, T0 + 30s, 500'000));  // 29 s into the hold
  EXPECT_FALSE(update_drop_hold(low, T0 + 31s, 500'000));

  // A slow fall (more than 2 s between the samples) never enters a hold.
  PeerRates slow;
  EXPECT_FALSE(update_drop_hold(slow, T0, 2'000'000));
  EXPECT_FALSE(update_drop_hold(slow, T0 + 2100ms, 900'000));
}
