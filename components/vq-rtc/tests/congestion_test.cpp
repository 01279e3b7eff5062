// The estimator in a closed loop on a virtual clock: an encoder that makes what the estimate
// allows, a pacer, a bottleneck with a tail-drop queue and a fixed delay each way, and a receiver
// that reports arrivals every 50 ms. What a person sees of the estimate: the rate the link
// carries, the queueing delay, and whether the rate collapses now and then (the saw-tooth).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "bandwidth_estimator.hpp"

using namespace vq::rtc;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPacket = 1200;

std::int64_t us_of(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A router's bottleneck: what it holds leaves at its rate; a packet that does not fit is dropped.
struct Bottleneck {
  // A router whose queue holds a quarter second at its rate.
  static Bottleneck router(double rate_bps, std::int64_t delay_us) {
    return Bottleneck{rate_bps, static_cast<std::size_t>(rate_bps / 8 * 0.25), delay_us};
  }
  // The router's rate changes; its queue holds a quarter second of the new one.
  void change_to(double bps) {
    rate_bps = bps;
    queue_limit = static_cast<std::size_t>(bps / 8 * 0.25);
  }

  double rate_bps;
  std::size_t queue_limit;
  std::int64_t delay_us;
  std::int64_t busy_until_us = 0;
  std::size_t drops = 0;
  // Random losses of the path besides the queue's (a radio link, a busy router).
  double loss = 0;
  std::uint64_t loss_state = 777;

  std::optional<std::int64_t> pass(std::int64_t send_us, std::size_t bytes) {
    if (loss > 0) {
      loss_state = loss_state * 6364136223846793005ULL + 1442695040888963407ULL;
      if (static_cast<double>(loss_state >> 11) / 9007199254740992.0 < loss) return std::nullopt;
    }
    const double held = static_cast<double>(std::max<std::int64_t>(busy_until_us - send_us, 0)) * rate_bps / 8e6;
    if (held + static_cast<double>(bytes) > static_cast<double>(queue_limit)) {
      ++drops;
      return std::nullopt;
    }
    busy_until_us = std::max(busy_until_us, send_us) + static_cast<std::int64_t>(static_cast<double>(bytes) * 8e6 / rate_bps);
    return busy_until_us + delay_us;
  }
};

struct Call {
  explicit Call(Bottleneck l) : link(l) {}

  BandwidthEstimator bwe{1'000'000};
  Bottleneck link;
  Instant now = Instant{} + 100h;
  Instant start = now;
  std::uint16_t seq = 0;
  std::deque<std::size_t> pacer;
  std::size_t pacer_bytes = 0;
  double budget = 0;
  struct Sent {
    std::uint16_t seq;
    std::int64_t send_us;
    std::optional<std::int64_t> arrival_us;
  };
  std::deque<Sent> unreported;
  std::deque<std::pair<Instant, rtcp::TransportFeedback>> feedback_on_the_way;
  // Reports the receiver sends before this are lost on the way back (a busy receiver's or a
  // full return path's pause of the feedback); the packets they covered are never reported.
  Instant lose_feedback_until{};
  // Or they come, all at once, only at this instant (a receiver, or our own thread, that did
  // not run meanwhile).
  Instant hold_feedback_until{};
  Instant next_frame = now, next_report = now + 50ms;

  // A real encoder: it answers a new target only after a while (the estimate reaches it through
  // the transport and its rate control), makes a share of its target, and frames of the sizes of
  // `frame_sizes` in turn (relative, averaging 1).
  Duration encoder_lag{0};
  double encoder_fill = 1.0;
  // A busy computer's encoder makes no more than this, whatever the target.
  double encoder_most_bps = 20'000'000;
  std::vector<double> frame_sizes{1.0};
  std::size_t frame_index = 0;
  // A still screen instead: a small change of `still_bytes` every `still_every`, whatever the
  // estimate.
  std::optional<std::size_t> still_bytes;
  Duration still_every = 200ms;
  std::deque<std::pair<Instant, double>> targets;
  // A busy computer's encoder that got no processor: no frames in these spans.
  std::vector<std::pair<Instant, Instant>> no_frames;
  // Scheduling delay on a busy machine: now and then the receiving thread does not run for up to
  // `stall_us`, and whatever arrived meanwhile is stamped when it runs again; the packets
  // themselves pass unhindered.
  std::int64_t stall_us = 0;
  std::int64_t next_stall_us = 0, stalled_until_us = 0;
  std::uint64_t random_state = 12345;
  std::int64_t random_below(std::int64_t n) {
    random_state = random_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((random_state >> 33) % static_cast<std::uint64_t>(n));
  }
  // One stall of the receiving thread: what arrives from the first to the second instant is
  // stamped at the second, and reported at once. With a spread, a thread that ran now and then
  // meanwhile: each arrival is stamped that many times as far from the stall's start as it came
  // (at the stall's end at the latest), each packet later than the one before.
  std::optional<std::pair<std::int64_t, std::int64_t>> stall_once;
  double stall_spread = 0;
  bool stall_reported = false;
  std::int64_t stamp(std::int64_t arrival_us) {
    if (stall_once && arrival_us >= stall_once->first && arrival_us < stall_once->second) {
      const auto spread = static_cast<std::int64_t>(static_cast<double>(arrival_us - stall_once->first) * stall_spread);
      arrival_us = stall_spread > 0 ? std::min(stall_once->second, stall_once->first + spread) : stall_once->second;
    }
    if (stall_us == 0) return arrival_us;
    while (arrival_us >= next_stall_us) {
      stalled_until_us = next_stall_us + random_below(stall_us);
      next_stall_us += 50'000 + random_below(300'000);
    }
    return std::max(arrival_us, stalled_until_us);
  }

  // Per second since the start: bytes that arrived; per packet: delay above the link's own.
  std::vector<double> arrived_bits;
  std::vector<std::pair<double, double>> delays_ms;  // (second sent, queueing delay)
  std::vector<double> estimates;

  void step() {
    const std::int64_t t = us_of(now);
    // The encoder: 30 frames a second at 95 % of the estimate.
    targets.emplace_back(now, std::clamp(0.95 * static_cast<double>(bwe.estimate()), 150'000.0, encoder_most_bps));
    while (targets.size() > 1 && now - targets[1].first >= encoder_lag) targets.pop_front();
    for (const auto& [from, to] : no_frames)
      if (now >= next_frame && now >= from && now < to) next_frame = to;
    if (now >= next_frame) {
      next_frame += still_bytes ? still_every : Duration(33333us);
      const double target = targets.front().second * encoder_fill * frame_sizes[frame_index++ % frame_sizes.size()];
      auto bytes = still_bytes ? *still_bytes : static_cast<std::size_t>(target / 30 / 8);
      while (bytes > 0) {
        const std::size_t n = std::min(bytes, kPacket);
        pacer.push_back(n);
        pacer_bytes += n;
        bytes -= n;
      }
    }
    // A sender burstier than ours, which paces at the estimate in bursts of 5 ms: half as fast
    // again as the estimate, in bursts of up to 20 ms, faster while it holds over 250 ms.
    const double rate = std::max(1.5 * static_cast<double>(bwe.estimate()), static_cast<double>(pacer_bytes) * 8 / 0.25);
    budget = std::min(budget + rate / 8 / 1000, std::max(rate / 8 * 0.02, 1500.0));
    while (!pacer.empty() && budget > 0) {
      const std::size_t n = pacer.front();
      pacer.pop_front();
      pacer_bytes -= n;
      budget -= static_cast<double>(n);
      bwe.on_packet_sent(seq, now, n);
      auto arrival = link.pass(t, n);
      if (arrival) {
        const auto second = static_cast<std::size_t>((*arrival - us_of(start)) / 1'000'000);
        if (arrived_bits.size() <= second) arrived_bits.resize(second + 1);
        arrived_bits[second] += static_cast<double>(n) * 8;
        delays_ms.emplace_back(static_cast<double>(t - us_of(start)) / 1e6,
                               static_cast<double>(*arrival - t - link.delay_us) / 1000.0);
      }
      if (arrival) *arrival = stamp(*arrival);
      unreported.push_back({seq++, t, arrival});
    }
    // The receiver reports what arrived by now (and the gaps before it).
    const bool after_stall = stall_once && !stall_reported && t >= stall_once->second;
    if (after_stall) stall_reported = true;
    if (now >= next_report || after_stall) {
      if (now >= next_report) next_report += 50ms;
      std::size_t covered = 0;
      for (std::size_t i = 0; i < unreported.size(); ++i)
        if (unreported[i].arrival_us && *unreported[i].arrival_us <= t) covered = i + 1;
      if (covered > 0) {
        rtcp::TransportFeedback fb;
        fb.base_sequence = unreported.front().seq;
        for (std::size_t i = 0; i < covered; ++i) fb.packets.emplace_back(unreported[i].seq, unreported[i].arrival_us);
        unreported.erase(unreported.begin(), unreported.begin() + static_cast<std::ptrdiff_t>(covered));
        if (now >= lose_feedback_until)
          feedback_on_the_way.emplace_back(
              std::max(hold_feedback_until, now + std::chrono::microseconds(link.delay_us)), std::move(fb));
      }
    }
    while (!feedback_on_the_way.empty() && feedback_on_the_way.front().first <= now) {
      bwe.on_feedback(feedback_on_the_way.front().second, now);
      feedback_on_the_way.pop_front();
    }
    if ((now - start) % 1s == Duration::zero()) estimates.push_back(static_cast<double>(bwe.estimate()));
    now += 1ms;
  }

  void run_until(Duration at) {
    while (now - start < at) step();
  }

  double mean_rate(int from_s, int to_s) const {
    double sum = 0;
    for (int s = from_s; s < to_s; ++s) sum += arrived_bits.at(static_cast<std::size_t>(s));
    return sum / (to_s - from_s);
  }
  double least_estimate(int from_s, int to_s) const {
    double low = 1e12;
    for (int s = from_s; s < to_s; ++s) low = std::min(low, estimates.at(static_cast<std::size_t>(s)));
    return low;
  }
  double min_rate(int from_s, int to_s) const {
    double low = 1e12;
    for (int s = from_s; s < to_s; ++s) low = std::min(low, arrived_bits.at(static_cast<std::size_t>(s)));
    return low;
  }
  double delay_p95(double from_s, double to_s) const {
    std::vector<double> d;
    for (const auto& [at, ms] : delays_ms)
      if (at >= from_s && at < to_s) d.push_back(ms);
    if (d.empty()) return 0;
    std::sort(d.begin(), d.end());
    return d[d.size() * 95 / 100];
  }
};

struct SteadyCase {
  const char* name;
  double rate_bps;
  std::size_t queue_limit;
};

}  // namespace

TEST(Congestion, FillsASteadyBottleneckWithoutCollapsing) {
  const SteadyCase cases[] = {
      {"3 Mbit/s, a router's long queue", 3e6, 1000 * kPacket},
      {"3 Mbit/s, a short queue that drops first", 3e6, 50 * kPacket},
      {"20 Mbit/s", 20e6, 1000 * kPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(Bottleneck{c.rate_bps, c.queue_limit, 40'000});
    call.run_until(60s);
    const double mean = call.mean_rate(15, 59);
    EXPECT_GE(mean, 0.8 * c.rate_bps);
    EXPECT_GE(call.min_rate(15, 59), 0.5 * c.rate_bps) << "a collapse of the rate";
    // What a probe past the link leaves in the queue before its back-off: every change on the
    // screen waits behind it.
    EXPECT_LE(call.delay_p95(15, 59), 70.0);
  }
}

TEST(Congestion, SettlesAfterTheLinkDropsTenfold) {
  // A router's queue of 100 packets: half a second at the lower rate.
  Call call(Bottleneck{20e6, 100 * kPacket, 40'000});
  call.run_until(20s);
  call.link.rate_bps = 2e6;
  call.run_until(60s);
  EXPECT_LE(call.delay_p95(22, 59), 200.0) << "the queue is gone within 2 s";
  EXPECT_GE(call.mean_rate(25, 59), 0.8 * 2e6);
  EXPECT_GE(call.min_rate(25, 59), 0.5 * 2e6) << "no saw-tooth";
}


TEST(Congestion, RecoversAfterADropThatOverflowsTheQueue) {
  // A router's queue of 250 ms at either rate, and an encoder that answers a new target only
  // half a second later: the queue overflows for a while after the drop, and losses of packets
  // sent before the sender could answer keep coming.
  Call call(Bottleneck::router(20e6, 40'000));
  call.encoder_lag = 500ms;
  call.run_until(20s);
  call.link.change_to(2e6);
  call.run_until(60s);
  EXPECT_GE(call.min_rate(25, 59), 0.5 * 2e6) << "held far below the link once the losses ended";
  EXPECT_GE(call.mean_rate(25, 59), 0.8 * 2e6);
  // The overflowing queue takes three seconds to drain here (the encoder answers late); in the
  // second after it the rate is back over three quarters of the link.
  EXPECT_GE(call.min_rate(24, 59), 0.75 * 2e6) << "slow to come back once the queue had drained";
  EXPECT_LE(call.delay_p95(25, 59), 200.0);
}

TEST(Congestion, APauseOfTheFeedbackAtADropIsNotTakenForTheLinksRate) {
  // The link falls from 20 to 2 Mbit/s (a router's queue of 250 ms) under a busy computer's
  // encoder that makes at most 4 Mbit/s, and the reports of the next second never come (or come all at once at its end): the first that do show a full queue. What arrived while they were missing
  // is unknown, not absent; a back-off that took the half second around the pause for the link's
  // rate remembered a fraction of it as the capacity and stayed far below the link for seconds.
  struct Case {
    Duration pause;
    bool lost;
    int back_from_s;  // the first whole second over three quarters of the link
  };
  // A second of lost reports lets the sender fill the queue for a second longer, and its
  // draining takes that second from the recovery.
  for (const Case c : {Case{500ms, true, 23}, Case{1000ms, true, 24}, Case{1000ms, false, 23}}) {
    const auto [pause, lost, back_from_s] = c;
    SCOPED_TRACE(testing::Message() << std::chrono::duration_cast<std::chrono::milliseconds>(pause).count() << " ms, "
                                    << (lost ? "lost" : "late"));
    Call call(Bottleneck::router(20e6, 40'000));
    call.encoder_lag = 300ms;
    call.encoder_most_bps = 4e6;
    call.run_until(20s);
    call.link.change_to(2e6);
    (lost ? call.lose_feedback_until : call.hold_feedback_until) = call.now + pause;
    call.run_until(23s);
    if (call.bwe.link_capacity()) {
      EXPECT_GE(*call.bwe.link_capacity(), 0.8 * 2e6) << "the pause was taken for the link's rate";
    }
    call.run_until(40s);
    EXPECT_GE(call.min_rate(back_from_s, 39), 0.75 * 2e6);
    EXPECT_LE(call.delay_p95(25, 39), 200.0);
  }
}

TEST(Congestion, APauseOfOurOwnSendingIsNotTakenForTheLinksRate) {
  // A busy computer: the encoder makes at most 4 Mbit/s, gets no processor for 420 ms, and as
  // its next frames go out the receiver's thread does not run for 140 ms either, so that the
  // first report after the pause shows a few packets 140 ms late with nothing older beside them.
  // The link stays at 20 Mbit/s, or falls to 2 Mbit/s as the pause begins. Measured over the half
  // second before that report, what arrived was mostly our own silence (a few hundred kbit/s):
  // taken for the link's rate, it held the estimate there for many seconds.
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "falls to 2 Mbit/s" : "stays at 20 Mbit/s");
    Call call(Bottleneck::router(20e6, 40'000));
    call.encoder_lag = 300ms;
    call.encoder_most_bps = 4e6;
    call.run_until(20s);
    const double before = static_cast<double>(call.bwe.estimate());
    if (drop) {
      call.link.change_to(2e6);
    }
    // One frame when it runs again, then nothing for a while more.
    const Instant resumed = call.now + 420ms;
    call.no_frames = {{call.now, resumed}, {resumed + 1ms, resumed + 300ms}};
    const std::int64_t resumed_us = us_of(resumed) + call.link.delay_us;
    call.stall_once = std::pair{resumed_us, resumed_us + 140'000};
    call.run_until(21s);
    const double link = drop ? 2e6 : 20e6;
    EXPECT_GE(static_cast<double>(call.bwe.estimate()), 0.75 * std::min(before, link)) << "backed off to our silence";
    if (call.bwe.link_capacity()) {
      EXPECT_GE(*call.bwe.link_capacity(), 0.8 * std::min(4e6, link)) << "our silence was taken for the link's rate";
    }
    call.run_until(40s);
    EXPECT_GE(call.min_rate(23, 39), 0.75 * std::min(4e6, link));
  }
}

TEST(Congestion, AReceiverThatStampsAStallSlowlyIsNoFallingLink) {
  // A busy receiver's thread runs only now and then for 450 ms: it stamps what arrives at 0.4
  // of the rate it comes at, each packet later than the one before, as behind a link that fell,
  // sends no report meanwhile, and then stamps the rest and sends every report at once. The
  // link never changed, and the reports after those come on time. Taken for a fall, the
  // estimate went to a third of the link, remembered as its capacity, and took seconds to
  // come back. A link that did fall to 0.4 as the reports stopped shows it in the reports after
  // them as well, and is backed off from as soon as they come.
  for (const bool fell : {false, true}) {
    for (const double rate : {3e6, 20e6}) {
      SCOPED_TRACE(testing::Message() << rate << (fell ? ", the link fell" : ", the receiver stalled"));
      Call call(Bottleneck::router(rate, 40'000));
      call.encoder_lag = 200ms;
      call.run_until(20s);
      const double before = static_cast<double>(call.bwe.estimate());
      const Instant reports_come = call.now + 450ms + std::chrono::microseconds(2 * call.link.delay_us);
      call.hold_feedback_until = reports_come;
      if (fell) {
        call.link.change_to(0.4 * rate);
      } else {
        const std::int64_t from_us = us_of(call.now) + call.link.delay_us;
        call.stall_once = std::pair{from_us, from_us + 450'000};
        call.stall_spread = 2.5;
      }
      double least = before;
      std::optional<Duration> backed_off;
      while (call.now - call.start < 25s) {
        call.step();
        least = std::min(least, static_cast<double>(call.bwe.estimate()));
        if (!backed_off && least < 0.5 * before) backed_off = call.now - reports_come;
      }
      const double link = fell ? 0.4 * rate : rate;
      if (fell) {
        ASSERT_TRUE(backed_off.has_value());
        EXPECT_LE(*backed_off, 100ms) << "after the reports came";
      } else {
        EXPECT_GE(least, 0.7 * std::min(before, rate)) << "a stall taken for a fall";
      }
      call.run_until(40s);
      EXPECT_GE(call.mean_rate(22, 39), 0.8 * link);
    }
  }
}

TEST(Congestion, AnEncoderThatUndershootsWithBurstyFramesKeepsTheQueueShort) {
  // An encoder that makes less than its target, in frames of uneven size (one large, three
  // small), on a router's queue of 250 ms. The queue a large frame leaves drains before the next
  // one, which is no reason to back off; a sender that creeps up on the link's rate fills the
  // queue too slowly for the delay trend to see, and then the full queue drops a few per cent
  // without a trend at all: the standing delay alone must bring the rate down.
  struct Case {
    const char* name;
    double rate_bps;
    double fill;
    double least_share;
  };
  const Case cases[] = {
      {"3 Mbit/s, 80 % of the target", 3e6, 0.8, 0.75},
      {"3 Mbit/s, 70 % of the target", 3e6, 0.7, 0.7},
      {"20 Mbit/s, 80 % of the target", 20e6, 0.8, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(Bottleneck::router(c.rate_bps, 40'000));
    call.encoder_lag = 200ms;
    call.encoder_fill = c.fill;
    call.frame_sizes = {2.2, 0.6, 0.6, 0.6};
    call.run_until(60s);
    EXPECT_GE(call.mean_rate(20, 59), c.least_share * c.rate_bps);
    EXPECT_LE(call.delay_p95(20, 59), 200.0);
  }
}

TEST(Congestion, SchedulingStallsOnTheStampsAreNoQueue) {
  // The receiver's thread stalls for up to 40 ms every 50-350 ms; the link never holds a queue
  // the sender made.
  for (double rate : {3e6, 20e6}) {
    SCOPED_TRACE(rate);
    Call call(Bottleneck::router(rate, 40'000));
    call.stall_us = 40'000;
    call.run_until(60s);
    EXPECT_GE(call.mean_rate(20, 59), 0.8 * rate);
    EXPECT_GE(call.min_rate(20, 59), 0.5 * rate) << "a collapse of the rate";
  }
}

TEST(Congestion, AStillScreenKeepsItsEstimateThroughLossAndLateStamps) {
  // A still screen sends three packets five times a second over a path that loses 3 % at random,
  // to a receiver whose thread stalls (up to 120 ms, or 300 ms on a computer at a load of 30): a
  // report of a few packets with one lost reads as a third lost, and the stalls look like queues,
  // the longest ones like a full link. None of it is the link being full.
  struct Case {
    double loss;
    std::int64_t stall_us;
    std::size_t packets = 3;  // of each change
  };
  // Changes of a dozen packets as well: a stall in the middle of one stretches its packets as a
  // link far below them would.
  for (const Case c : {Case{0.03, 120'000}, Case{0.10, 120'000}, Case{0.03, 300'000}, Case{0.03, 120'000, 12},
                       Case{0.03, 300'000, 12}}) {
    SCOPED_TRACE(testing::Message() << c.loss << " lost, stalls up to " << c.stall_us << " us, " << c.packets << " packets");
    Call call(Bottleneck::router(3e6, 40'000));
    call.link.loss = c.loss;
    call.stall_us = c.stall_us;
    call.still_bytes = c.packets * kPacket;
    call.run_until(60s);
    EXPECT_GE(call.least_estimate(1, 60), 0.5 * 1e6) << "the estimate collapsed on a thin stream";
  }
}

TEST(Congestion, AThinStreamBacksOffFromAFullLink) {
  // The link falls to 100 kbit/s under a thin stream of 190 kbit/s (a fifth of the estimate):
  // the queue stands full, and the estimate comes down to the link within seconds, not held up
  // by the stream being thin.
  Call call(Bottleneck::router(3e6, 40'000));
  call.still_bytes = 2 * kPacket;
  call.still_every = 100ms;
  call.run_until(10s);
  call.link.change_to(100'000);
  call.run_until(30s);
  EXPECT_LE(call.estimates.back(), 300'000.0);
}

TEST(Congestion, ALinkThatFallsFarBelowWhatWeSendIsSeenBeforeItsQueueIsFull) {
  // The link falls from 20 to 2 Mbit/s under a sender that fills much of it, behind a router's
  // queue of 250 ms. A frame sent for the old rate takes ten times as long to cross: the delay
  // trend sees the queue only once whole frames have crossed, and the standing queue only once
  // the router is full and dropping; the first back-off came 371 ms after the fall, with two
  // frames' worth and more lost. What arrives meanwhile, at a tenth of what was sent, shows it.
  // Also when the picture has just become lighter and the sender makes far less than the
  // estimate (which counted it as a thin stream and waited for the full queue: 421-1,221 ms).
  struct Case {
    double most;     // what the encoder makes at most
    double lighter;  // and in the last second before the fall, when set
  };
  for (const Case c : {Case{12e6, 0}, Case{20e6, 0}, Case{12e6, 8e6}, Case{20e6, 6e6}, Case{12e6, 4e6}}) {
    SCOPED_TRACE(testing::Message() << c.most << ", then " << c.lighter);
    Call call(Bottleneck::router(20e6, 20'000));
    call.encoder_lag = 100ms;
    call.encoder_most_bps = c.most;
    call.run_until(19s);
    if (c.lighter > 0) call.encoder_most_bps = c.lighter;
    call.run_until(20s);
    const double before = static_cast<double>(call.bwe.estimate());
    call.link.change_to(2e6);
    const Instant fell = call.now;
    std::optional<Duration> backed_off;
    while (call.now - fell < 20s) {
      call.step();
      if (!backed_off && static_cast<double>(call.bwe.estimate()) < 0.5 * before) backed_off = call.now - fell;
    }
    ASSERT_TRUE(backed_off.has_value());
    EXPECT_LE(*backed_off, 250ms);
    EXPECT_GE(call.min_rate(23, 39), 0.75 * 2e6) << "backed off below the link it fell to";
    EXPECT_LE(call.delay_p95(22, 39), 200.0);
  }
}

TEST(Congestion, AQuietPictureThatChangesAtOnceIsNotTakenForASmallerLink) {
  // After the link fell from 20 to 2 Mbit/s, a picture that is mostly quiet (frames of half the
  // target) and every three seconds changes at once (a quarter second of frames half as large
  // again as the target, which a rate control that saved up for them makes): the queue such a
  // change leaves is real, but the half second of arrivals before it was mostly a link that
  // stood idle, not one that carried little. Backing off from it held the estimate at 0.7 of the
  // link and creeping. A link that then falls again, to 1.4 Mbit/s, shows that in what it
  // carries while busy, and the estimate follows it down.
  struct Case {
    double then;  // the link from 30 s, when set
  };
  for (const Case c : {Case{0}, Case{1.4e6}}) {
    SCOPED_TRACE(testing::Message() << "then " << c.then);
    Call call(Bottleneck::router(20e6, 20'000));
    call.encoder_lag = 100ms;
    call.run_until(20s);
    call.link.change_to(2e6);
    call.run_until(23s);
    std::vector<double> quiet_then_change(80, 0.55);
    quiet_then_change.insert(quiet_then_change.end(), 8, 1.5);
    call.frame_sizes = quiet_then_change;
    call.frame_index = 0;
    call.run_until(30s);
    EXPECT_GE(call.least_estimate(24, 29), 0.8 * 2e6) << "a quiet picture taken for a smaller link";
    if (c.then > 0) call.link.rate_bps = c.then;
    call.run_until(50s);
    if (c.then > 0) {
      const double most = *std::max_element(call.estimates.begin() + 34, call.estimates.begin() + 49);
      EXPECT_LE(most, c.then) << "held above a link that fell";
    } else {
      EXPECT_GE(call.least_estimate(34, 49), 0.8 * 2e6);
    }
    EXPECT_LE(call.delay_p95(34, 49), 150.0);
  }
}

TEST(Congestion, ARouterWithAShortQueueThatOverflowsIsAFullLink) {
  // 20 Mbit/s whose router holds 30 ms (75 kB), 20 ms each way, and an encoder that makes what
  // its target allows, up to the link's rate. The queue overflows before it stands 20 ms: the
  // delay alone never backed off, losses of 2-10 % held the loss-based part where it was, and
  // the estimate stayed over the link with the router dropping 3 % of all for the whole call.
  // Packets lost behind a queue are the router's overflow: a back-off, then a probe now and then.
  for (const double fill : {1.0, 0.85}) {
    SCOPED_TRACE(fill);
    Call call(Bottleneck{20e6, 75'000, 20'000});
    call.encoder_lag = 200ms;
    call.encoder_fill = fill;
    call.run_until(60s);
    EXPECT_GE(call.mean_rate(15, 59), 0.8 * fill * 20e6);
    // An encoder that cannot fill the link leaves the estimate free to grow past it.
    if (fill == 1.0) {
      std::vector<double> estimates(call.estimates.begin() + 15, call.estimates.begin() + 59);
      std::sort(estimates.begin(), estimates.end());
      EXPECT_LE(estimates[estimates.size() / 2], 20e6) << "the estimate's median over the link";
    }
    // Of some 120,000 packets sent.
    EXPECT_LE(call.link.drops, 500u);
  }
}

TEST(Congestion, AProbePastTheLinksKnownRateLeavesAShortQueue) {
  // A picture that fills its estimate on a link whose rate the back-offs have measured: each
  // probe past that rate fills the router's queue until the next back-off, and every change on
  // the screen waits behind it. At 4 % a second past it the queue stood at 40-50 ms (p95) and
  // the rate fell back every five or six seconds; at 1 % a second the probes come less often and
  // reach less far, and the link carries more between them. The creep is backed off from once
  // its queue stands 6 ms and still grows (at 10 ms the 20 Mbit/s link's p95 was 40.5 ms).
  struct Case {
    const char* name;
    double rate_bps;
    std::vector<double> frame_sizes;
    std::int64_t delay_us;
    int most_back_offs;  // over 70 s
    double most_queue_p95_ms;
  };
  const Case cases[] = {
      {"3 Mbit/s, 20 ms each way", 3e6, {1.0}, 20'000, 10, 38},
      {"3 Mbit/s, 40 ms each way", 3e6, {1.0}, 40'000, 10, 38},
      {"3 Mbit/s, frames of uneven size", 3e6, {0.5, 0.7, 1.8, 0.6, 1.4}, 20'000, 10, 52},
      {"20 Mbit/s, 20 ms each way", 20e6, {1.0}, 20'000, 11, 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(Bottleneck::router(c.rate_bps, c.delay_us));
    call.frame_sizes = c.frame_sizes;
    call.encoder_lag = 200ms;
    call.encoder_most_bps = 100e6;
    int back_offs = 0;
    double before = 0;
    while (call.now - call.start < 90s) {
      call.step();
      const double estimate = static_cast<double>(call.bwe.estimate());
      if (call.now - call.start > 20s && estimate < 0.93 * before) ++back_offs;
      before = estimate;
    }
    EXPECT_LE(back_offs, c.most_back_offs);
    EXPECT_GE(call.mean_rate(20, 89), 0.935 * c.rate_bps);
    EXPECT_GE(call.min_rate(20, 89), 0.8 * c.rate_bps) << "a collapse of the rate";
    EXPECT_LE(call.delay_p95(20, 89), c.most_queue_p95_ms);
  }
}
