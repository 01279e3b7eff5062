// The whole offering stack against the answering peer over a shaped link: a bottleneck with a
// shallow tail-drop queue and a delay each way, on a virtual clock. The answering side acts as a
// browser's receiver does: it asks for what it lacks at once and again every round trip, and for a
// key frame when a gap stays open. What a person sees: whether the picture stops, and for how long.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "answering_peer.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"
#include "vq-rtc/session.hpp"

using namespace vq::rtc;
using namespace std::chrono_literals;

namespace {

const SocketAddr kOurs = *SocketAddr::parse_ip("10.78.0.1", 4000);
const SocketAddr kTheirs = *SocketAddr::parse_ip("10.78.0.2", 5000);
constexpr std::uint8_t kVideo = 108, kRetransmission = 109;

// A router's bottleneck towards the receiver: what it holds leaves at its rate, a packet that does
// not fit is dropped; then a fixed delay. `lose` drops packets before the queue (a burst lost
// elsewhere on the path).
struct Bottleneck {
  double rate_bps = 20e6;
  std::size_t queue_bytes = 75'000;  // 30 ms at 20 Mbit/s
  Duration delay = 20ms;
  Instant busy_until{};
  std::size_t drops = 0;
  std::function<bool(Instant)> lose;

  std::optional<Instant> pass(Instant at, std::size_t bytes) {
    if (lose && lose(at)) return std::nullopt;
    const double held = std::chrono::duration<double>(std::max(busy_until - at, Duration::zero())).count() * rate_bps / 8.0;
    if (held + static_cast<double>(bytes) > static_cast<double>(queue_bytes)) {
      ++drops;
      return std::nullopt;
    }
    busy_until = std::max(busy_until, at) + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bytes * 8.0 / rate_bps));
    return busy_until + delay;
  }
};

// The receiving browser, as far as repairs go: media and retransmissions by sequence number, a
// NACK for what is missing as soon as a later packet shows it and again every `renack` (ten times
// at most), a PLI when a packet is still missing after `pli_after` (and again a second later).
struct Receiver {
  Duration renack = 50ms;
  Duration pli_after = 1s;
  std::uint32_t ssrc = 0;
  std::optional<std::uint16_t> highest;
  struct Missing {
    Instant since;
    Instant next_nack;
    int nacks = 0;
  };
  std::map<std::uint16_t, Missing> missing;
  std::optional<Instant> last_pli;
  std::size_t plis = 0;
  // Repairs: how many gaps a retransmission closed, the longest it took from the gap being seen,
  // and gaps a key frame closed instead (given up on).
  std::size_t repaired = 0, given_up = 0;
  Duration longest_repair{};
  // The picture: a frame is shown once it and everything before it since the last key frame is
  // complete. Frames by RTP timestamp: their packets, first (FU-A start) and last (marker).
  struct Frame {
    std::set<std::uint16_t> have;
    std::optional<std::uint16_t> first, last;
    bool key = false;
    bool complete() const {
      return first && last && have.size() == static_cast<std::uint16_t>(*last - *first) + 1u;
    }
  };
  std::map<std::uint32_t, Frame> frames;  // by timestamp (grows: the tests run seconds)
  std::vector<std::uint32_t> order;       // timestamps as their first packet came
  std::optional<Instant> last_shown;      // when the newest frame was last shown
  std::uint32_t shown = 0;                // timestamp of the newest frame shown
  Duration longest_freeze{};
  Duration longest_gap{};                 // between two frames shown
  std::optional<Instant> stalled_since;   // a frame arrived that could not be shown

  // Transport-wide numbers and arrivals (µs) not yet reported; reported every 50 ms.
  std::map<std::uint16_t, std::int64_t> arrivals;
  std::optional<std::uint16_t> next_transport;
  Instant next_report{};
  std::uint8_t report_count = 0;

  void take(Instant now, const Bytes& p) {
    auto v = parse_rtp(p);
    if (!v) return;
    if (auto t = transport_number(p))
      arrivals[*t] = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000'000;
    std::uint16_t seq = v->header.sequence;
    std::size_t offset = v->payload_offset;
    if (v->header.payload_type == kRetransmission) {
      if (p.size() < offset + 2) return;
      seq = static_cast<std::uint16_t>(p[offset] << 8 | p[offset + 1]);
      offset += 2;
    } else if (v->header.payload_type != kVideo) {
      return;
    } else {
      ssrc = v->header.ssrc;
      if (!highest) {
        highest = seq;
      } else if (static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *highest)) > 0) {
        for (std::uint16_t s = static_cast<std::uint16_t>(*highest + 1); s != seq; ++s) missing[s] = {now, now, 0};
        highest = seq;
      }
    }
    if (auto m = missing.find(seq); m != missing.end()) {
      ++repaired;
      longest_repair = std::max(longest_repair, now - m->second.since);
      missing.erase(m);
    }
    auto [it, fresh] = frames.try_emplace(v->header.timestamp);
    if (fresh) order.push_back(v->header.timestamp);
    auto& f = it->second;
    f.have.insert(seq);
    if (p.size() > offset + 1) {
      const std::uint8_t nal = p[offset] & 0x1F;
      const bool start = nal != 28 || (p[offset + 1] & 0x80);
      const std::uint8_t type = nal == 28 ? (p[offset + 1] & 0x1F) : nal;
      if (start) f.first = seq;
      if (type == 5) f.key = true;
    }
    if (v->header.marker) f.last = seq;
    show(now);
  }

  // Decodes in order: a frame shows when complete and its predecessor showed, or when it is a
  // complete key frame.
  void show(Instant now) {
    bool any = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto ts = order[i];
      auto& f = frames[ts];
      if (!f.complete()) continue;
      const bool after_shown = !last_shown || static_cast<std::int32_t>(ts - shown) > 0;
      if (!after_shown) continue;
      const bool follows = i > 0 && frames[order[i - 1]].complete() && order[i - 1] == shown;
      if (f.key || follows || !last_shown) {
        shown = ts;
        any = true;
        // Nothing from before a key frame is needed any more.
        if (f.key) {
          for (auto it = missing.begin(); it != missing.end();)
            if (static_cast<std::int16_t>(static_cast<std::uint16_t>(it->first - *f.first)) < 0) {
              ++given_up;
              it = missing.erase(it);
            } else {
              ++it;
            }
        }
      }
    }
    if (any) {
      if (last_shown) longest_gap = std::max(longest_gap, now - *last_shown);
      if (stalled_since) longest_freeze = std::max(longest_freeze, now - *stalled_since);
      stalled_since.reset();
      last_shown = now;
    } else if (!order.empty() && order.back() != shown && !stalled_since) {
      stalled_since = now;
    }
  }

  // The one-byte header extension with the transport-wide number (RFC 8285).
  static std::optional<std::uint16_t> transport_number(const Bytes& p) {
    if (p.size() < 16 || !(p[0] & 0x10)) return std::nullopt;
    const std::size_t start = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
    if (p.size() < start + 4 || p[start] != 0xBE || p[start + 1] != 0xDE) return std::nullopt;
    const std::size_t end = std::min(p.size(), start + 4 + 4 * std::size_t{static_cast<std::uint16_t>((p[start + 2] << 8) | p[start + 3])});
    for (std::size_t i = start + 4; i < end;) {
      if (p[i] == 0) {
        ++i;
        continue;
      }
      const int id = p[i] >> 4;
      const std::size_t length = (p[i] & 0x0F) + 1u;
      if (id == kExtTransportCcId && length == 2 && i + 3 <= end) return static_cast<std::uint16_t>((p[i + 1] << 8) | p[i + 2]);
      i += 1 + length;
    }
    return std::nullopt;
  }

  // What the receiver sends now: transport feedback, NACKs and PLIs.
  std::vector<Bytes> feedback(Instant now) {
    std::vector<Bytes> out;
    if (now >= next_report && !arrivals.empty() && ssrc) {
      next_report = now + 50ms;
      const std::uint16_t base = next_transport.value_or(arrivals.begin()->first);
      const std::uint16_t top = arrivals.rbegin()->first;  // no wrap in these tests' few thousand packets
      std::vector<std::optional<std::int64_t>> covered;
      for (std::uint16_t t = base; static_cast<std::int16_t>(static_cast<std::uint16_t>(top - t)) >= 0; ++t) {
        auto it = arrivals.find(t);
        covered.push_back(it == arrivals.end() ? std::nullopt : std::optional<std::int64_t>(it->second));
      }
      out.push_back(rtcp::build_transport_feedback(1, ssrc, base, report_count++, covered));
      arrivals.clear();
      next_transport = static_cast<std::uint16_t>(top + 1);
    }
    std::vector<std::uint16_t> ask;
    bool old = false;
    for (auto& [seq, m] : missing) {
      if (now - m.since >= pli_after) old = true;
      if (m.nacks < 10 && now >= m.next_nack) {
        ask.push_back(seq);
        ++m.nacks;
        m.next_nack = now + renack;
      }
    }
    if (!ask.empty() && ssrc) out.push_back(rtcp::build_nack(1, ssrc, ask));
    if (old && ssrc && (!last_pli || now - *last_pli >= 1s)) {
      out.push_back(rtcp::build_pli(1, ssrc));
      last_pli = now;
      ++plis;
    }
    return out;
  }
  Duration freeze(Instant now) const {
    return std::max(longest_freeze, stalled_since ? now - *stalled_since : Duration::zero());
  }
};

// One session and the answering peer over the bottleneck; the transport thread turns when the
// session asks, unless `stall` says it sleeps longer.
struct ShapedLink {
  Instant now = Instant{} + 3000h;
  std::unique_ptr<Session> session = std::move(Session::create({}, now)).value();
  vq::rtc::testing::AnsweringPeer peer{kTheirs, kOurs};
  Bottleneck link;
  Duration back_delay = 20ms;
  std::multimap<Instant, Datagram> to_peer, to_us;
  std::optional<Instant> asked;
  bool retransmission = false;  // the datagram at the link is one (the RTP header is not encrypted)
  Receiver receiver;
  std::size_t taken = 0;  // of peer.rtp
  std::vector<Event> events;
  // The encoder: 30 frames a second of `frame_bytes`, a key frame of `key_bytes` when asked.
  std::size_t frame_bytes = 0, key_bytes = 0;
  bool key_wanted = false;
  std::size_t key_frames = 0;
  Instant next_frame = now;
  std::uint64_t rtp_time = 0;
  // A key frame asked for comes no sooner than `key_spacing` after the last one forced (the
  // picture's own spacing of forced key frames).
  Duration key_spacing{};
  std::optional<Instant> last_forced_key;
  std::optional<Instant> key_asked;         // the first ask not yet answered
  Duration longest_key_wait{};              // from an ask to the key frame leaving the encoder
  // The transport above the session, when set: the encoder's target is 0.95 of the estimate (at
  // most `target_ceiling`), of which it makes `fill`; the pacer sends at the estimate.
  bool follow_estimate = false;
  double target_ceiling = 20e6, fill = 1.0;
  // What the session put on the link (dropped or not), by 100 ms from `watch_from`, and the
  // router's queue in ms of its rate, every 5 ms from then.
  std::optional<Instant> watch_from;
  std::vector<double> offered_bits;
  std::vector<double> queue_ms;

  void follow(std::uint64_t estimate) {
    const double target = std::min(0.95 * static_cast<double>(estimate), target_ceiling);
    session->set_send_bitrate(std::max(target / 0.95, static_cast<double>(estimate)));
    frame_bytes = static_cast<std::size_t>(target * fill / 8 / 30);
  }

  void connect() {
    session->add_local_candidate(*Candidate::host(kOurs));
    session->add_media(MediaKind::Video, "screen", "screen");
    auto offer = session->create_offer();
    ASSERT_TRUE(offer);
    auto answer = parse_sdp(peer.answer_for(offer->sdp, peer.cert->fingerprint().to_sdp()));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    ASSERT_TRUE(session->accept_answer(*offer, *answer).ok());
    run_until([&] {
      return peer.srtp && std::any_of(events.begin(), events.end(), [](const Event& e) { return std::holds_alternative<Connected>(e); });
    }, 2s);
    ASSERT_TRUE(peer.srtp) << "connected";
  }

  void write_frame(bool key) {
    Bytes frame{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
    frame.resize(frame.size() + (key ? key_bytes : frame_bytes), key ? 0x22 : 0x11);
    ASSERT_TRUE(session->write_media("0", kVideo, now, rtp_time, 90000, frame).ok());
    rtp_time += 3000;
    if (key) ++key_frames;
  }

  // The transport thread's turn at `now`: frames the encoder made meanwhile, what arrived, timers,
  // and what the session sends.
  void turn() {
    while (frame_bytes && next_frame <= now) {
      const bool forced = key_wanted && (!last_forced_key || now - *last_forced_key >= key_spacing);
      const bool key = forced || key_frames == 0;
      if (forced) {
        key_wanted = false;
        last_forced_key = now;
        if (key_asked) longest_key_wait = std::max(longest_key_wait, now - *key_asked);
        key_asked.reset();
      }
      write_frame(key);
      next_frame += 33333us;
    }
    for (auto it = to_us.begin(); it != to_us.end() && it->first <= now; it = to_us.erase(it))
      if (session->accepts(it->second)) session->handle_receive(now, it->second);
    session->handle_timeout(now);
    for (int guard = 0; guard < 100000; ++guard) {
      auto out = session->poll_output();
      if (auto* d = std::get_if<Datagram>(&out)) {
        retransmission = d->bytes.size() > 1 && (d->bytes[1] & 0x7F) == kRetransmission;
        if (watch_from && now >= *watch_from) {
          const auto slot = static_cast<std::size_t>((now - *watch_from) / 100ms);
          if (offered_bits.size() <= slot) offered_bits.resize(slot + 1);
          offered_bits[slot] += static_cast<double>(d->bytes.size()) * 8;
        }
        if (auto at = link.pass(now, d->bytes.size())) to_peer.emplace(*at, std::move(*d));
      } else if (auto* e = std::get_if<Event>(&out)) {
        if (follow_estimate && std::holds_alternative<BandwidthEstimate>(*e)) follow(session->bandwidth_estimate());
        if (std::holds_alternative<KeyFrameRequested>(*e)) {
          key_wanted = true;
          if (!key_asked) key_asked = now;
        }
        events.push_back(std::move(*e));
      } else if (auto* t = std::get_if<Timeout>(&out)) {
        asked = t->at;
        break;
      } else {
        break;
      }
    }
  }

  // The answering side up to `until`, then the session's next turn; the turn is at `until` or, when
  // the session asked for an earlier one, then.
  void advance(Instant until) {
    if (asked && *asked > now && *asked < until) until = *asked;
    while (true) {
      auto it = to_peer.begin();
      if (it == to_peer.end() || it->first > until) break;
      const Instant at = it->first;
      peer.receive(at, it->second);
      to_peer.erase(it);
      for (; taken < peer.rtp.size(); ++taken) receiver.take(at, peer.rtp[taken]);
    }
    now = std::max(now + 100us, until);
    if (watch_from && now >= *watch_from && (queue_ms.empty() || now - *watch_from >= queue_ms.size() * 5ms))
      queue_ms.push_back(std::chrono::duration<double, std::milli>(std::max(link.busy_until - now, Duration::zero())).count());
    peer.pump(now);
    if (peer.srtp)
      for (auto& b : receiver.feedback(now)) peer.send_rtcp(b);
    while (!peer.outbox.empty()) {
      to_us.emplace(now + back_delay, std::move(peer.outbox.front()));
      peer.outbox.pop_front();
    }
    turn();
  }
  void run_until(const std::function<bool()>& done, Duration most) {
    const Instant end = now + most;
    while (now < end && !done()) advance(std::min(end, now + 5ms));
  }
  void run(Duration total) {
    run_until([] { return false; }, total);
  }
  // The transport thread sleeps `late` past the turn it asked for (a busy computer).
  void stall(Duration late) {
    const Instant until = asked.value_or(now) + late;
    for (auto it = to_peer.begin(); it != to_peer.end() && it->first <= until; it = to_peer.erase(it)) {
      peer.receive(it->first, it->second);
      for (; taken < peer.rtp.size(); ++taken) receiver.take(it->first, peer.rtp[taken]);
    }
    now = until;
    peer.pump(now);
    for (auto& b : receiver.feedback(now)) peer.send_rtcp(b);
    while (!peer.outbox.empty()) {
      to_us.emplace(now + back_delay, std::move(peer.outbox.front()));
      peer.outbox.pop_front();
    }
    turn();
  }
};

}  // namespace

// A busy computer's transport thread sleeps 60 ms past its turn while a moving picture fills most
// of a 20 Mbit/s link whose router holds 30 ms (40 ms round trip). The late turn must not throw
// what the pacer owes into the router at once; a burst of packets lost on the way is repaired
// within a few round trips; and when the repairs are lost as well, after the receiver has given up
// asking for them (ten asks a round trip apart; it then waits 3 s before it asks for a key frame),
// a key frame comes at once. The picture never stops for long.
TEST(LoopbackShaped, ALateTurnAndABurstLossOnAShallowQueueLeaveThePictureRunning) {
  struct Case {
    const char* name;
    Duration late;
    std::size_t lost_in_a_row;   // then, on the path besides the queue
    Duration repairs_lost;       // every retransmission in this time from the burst is lost too
    Duration longest_freeze;
  };
  const Case cases[] = {
      {"a late turn", 60ms, 0, 0ms, 150ms},
      {"a burst of 36 lost packets", 0ms, 36, 0ms, 200ms},
      {"a late turn and a burst", 60ms, 36, 0ms, 200ms},
      {"a burst whose repairs are lost for 0.6 s", 0ms, 36, 600ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedLink s;
    s.receiver.renack = 40ms;
    s.receiver.pli_after = 3s;
    s.connect();
    if (::testing::Test::HasFatalFailure()) return;
    s.session->set_send_bitrate(16e6);
    s.frame_bytes = 52'000;  // 12.5 Mbit/s at 30 frames a second
    s.key_bytes = 110'000;
    s.next_frame = s.now;
    s.run(1s);
    EXPECT_LT(s.receiver.freeze(s.now), 100ms) << "steady";
    const std::size_t drops_before = s.link.drops;
    const std::size_t keys_before = s.key_frames;
    // The next frame has just been handed to the pacer.
    s.run_until([&] { return s.session->pacer_state(s.now).bytes > 30'000; }, 100ms);
    std::size_t to_lose = c.lost_in_a_row;
    std::optional<Instant> burst_at;
    s.link.lose = [&](Instant at) {
      if (to_lose > 0) {
        --to_lose;
        if (!burst_at) burst_at = at;
        return true;
      }
      return burst_at && s.retransmission && at - *burst_at < c.repairs_lost;
    };
    if (c.late > Duration::zero()) s.stall(c.late);
    s.run(4s);
    EXPECT_EQ(to_lose, 0u);
    if (c.lost_in_a_row == 0) {
      EXPECT_EQ(s.link.drops, drops_before) << "the router's queue dropped nothing";
    }
    EXPECT_LE(s.receiver.freeze(s.now), c.longest_freeze) << "the longest the picture stood still";
    EXPECT_TRUE(s.receiver.missing.empty());
    EXPECT_EQ(s.receiver.plis, 0u);
    if (c.repairs_lost == Duration::zero()) {
      EXPECT_EQ(s.key_frames, keys_before) << "repaired without a key frame";
    }
  }
}

// A moving picture (a region of the screen playing a video, 14 Mbit/s) on a 20 Mbit/s link whose
// router holds 30 ms (75 kB), 20 ms each way. A burst of its packets is lost, and the transport,
// seeing the loss in the feedback, may lower the rate far at the same time (the encoder follows
// it). Whatever was lost is repaired by retransmission within two round trips (with the router's
// queue full, 70 ms each), not by a key frame after the receiver gave up; a key frame the session
// asks for meanwhile is made at once, not after the receiver's own ask a second later.
TEST(LoopbackShaped, ABurstLossOnAMovingPictureIsRepairedWhenTheRateFallsWithIt) {
  struct Case {
    const char* name;
    std::size_t lost_in_a_row;
    double fall_to_bps;  // the rate the transport sets as the loss is seen; 0: none
    bool key_just_before = false;  // a key frame was forced 350 ms before the loss
  };
  const Case cases[] = {
      {"6 packets lost", 6, 0},
      {"6 packets lost, the rate falls by half", 6, 8e6},
      {"20 packets lost, the rate falls to a fifth", 20, 3.2e6},
      {"20 packets lost, the rate falls to a fifth, just after a key frame", 20, 3.2e6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedLink s;
    s.receiver.renack = 40ms;
    s.receiver.pli_after = 1s;
    s.key_spacing = 700ms;
    s.connect();
    if (::testing::Test::HasFatalFailure()) return;
    s.session->set_send_bitrate(16e6);
    s.frame_bytes = 58'000;
    s.key_bytes = 95'000;
    s.next_frame = s.now;
    s.run(1650ms);
    if (c.key_just_before) s.key_wanted = true;
    s.run(350ms);
    EXPECT_EQ(s.link.drops, 0u) << "the router's queue dropped nothing while steady";
    const std::size_t keys_before = s.key_frames;
    const Duration freeze_before = s.receiver.freeze(s.now);
    s.receiver.longest_freeze = {};
    s.receiver.longest_gap = {};
    s.longest_key_wait = {};
    // The next frame has just been handed to the pacer; the burst is lost from its middle.
    s.run_until([&] { return s.session->pacer_state(s.now).bytes > 30'000; }, 100ms);
    s.run(5ms);
    std::size_t to_lose = c.lost_in_a_row;
    s.link.lose = [&](Instant) { return to_lose > 0 && to_lose-- > 0; };
    // The feedback that shows the loss reaches the transport a round trip and a report later, here
    // as a new frame waits in the pacer.
    s.run(50ms);
    s.run_until([&] { return s.session->pacer_state(s.now).bytes > 45'000; }, 100ms);
    if (c.fall_to_bps > 0) {
      s.session->set_send_bitrate(c.fall_to_bps);
      s.frame_bytes = static_cast<std::size_t>(c.fall_to_bps * 0.85 / 8 / 30);
      s.key_bytes = s.frame_bytes * 95 / 58;
    }
    s.run(3s);
    EXPECT_EQ(to_lose, 0u);
    EXPECT_LE(s.receiver.longest_repair, 2 * 70ms) << "repaired within two round trips";
    // What was not repaired the key frame the session asked for ended.
    EXPECT_EQ(s.receiver.repaired + s.receiver.given_up, c.lost_in_a_row);
    if (s.receiver.given_up > 0) {
      EXPECT_GT(s.key_frames, keys_before);
    }
    EXPECT_TRUE(s.receiver.missing.empty());
    EXPECT_EQ(s.receiver.plis, 0u) << "the receiver had to ask for a key frame";
    EXPECT_LE(s.longest_key_wait, 300ms) << "a key frame the session asked for came late";
    EXPECT_LE(s.receiver.longest_gap, 300ms) << "the longest the picture stood still";
  }
}

// What the pacer puts on the wire at once: a router with room for anything shows, by the queue it
// holds, how far our sending ran ahead of the link. A moving picture that uses 0.7 of the link (the
// pacer at 0.8 of it), key frames and a transport thread that wakes late included, never leaves
// more than a few milliseconds of the link's rate there. Late turns every 300 ms on a busy
// computer made up a tenth of a second at 1.5 times the rate, and a pacer left holding more than a
// quarter second drained faster than the link: 36-135 ms stood in the router.
TEST(LoopbackShaped, ThePacerNeverPutsMoreThanAFewMillisecondsOfTheLinkOnTheWireAtOnce) {
  struct Case {
    const char* name;
    double link_bps;
    std::size_t frame_bytes, key_bytes;
    Duration late;  // the transport thread sleeps this long past its turn, every 300 ms
    bool keys;      // a key frame every 300 ms
  };
  const Case cases[] = {
      {"a moving picture", 20e6, 58'000, 95'000, 0ms, false},
      {"a moving picture, key frames", 20e6, 58'000, 95'000, 0ms, true},
      {"a moving picture, the thread late by 30 ms", 20e6, 58'000, 95'000, 30ms, false},
      {"a moving picture, the thread late by 60 ms, key frames", 20e6, 58'000, 95'000, 60ms, true},
      {"3 Mbit/s, key frames", 3e6, 8'000, 60'000, 0ms, true},
      {"3 Mbit/s, the thread late by 60 ms", 3e6, 8'000, 60'000, 60ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedLink s;
    s.link.rate_bps = c.link_bps;
    s.link.queue_bytes = 100'000'000;
    s.connect();
    if (::testing::Test::HasFatalFailure()) return;
    s.session->set_send_bitrate(0.8 * c.link_bps);
    s.frame_bytes = c.frame_bytes;
    s.key_bytes = c.key_bytes;
    s.next_frame = s.now;
    s.run(1s);
    Duration most{};
    for (int i = 0; i < 20; ++i) {
      if (c.keys) s.key_wanted = true;
      const Instant until = s.now + 300ms;
      while (s.now < until) {
        s.advance(std::min(until, s.now + 5ms));
        most = std::max(most, s.link.busy_until - s.now);
      }
      if (c.late > Duration::zero()) {
        s.stall(c.late);
        most = std::max(most, s.link.busy_until - s.now);
      }
    }
    // What a late turn sends at once (12 ms of the pacer's rate at most, under 10 ms of the
    // link's, and the packet that passes it; the turns that make up the rest go at 1.25 times the
    // pacer's rate, the link's own), and a packet more (a packet is 0.5 ms of 20 Mbit/s, 3.2 ms
    // of 3 Mbit/s).
    const Duration packet = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1200 * 8 / c.link_bps));
    EXPECT_LE(most, 12ms + 2 * packet) << "the most the router held of ours";
  }
}

// A moving picture that the transport sizes by the estimate (the encoder's target 0.95 of it, at
// most 20 Mbit/s; the pacer at the estimate) on a router with a short queue: 20 Mbit/s and
// 30 ms (75 kB), 20 ms each way; or a 3 Mbit/s link with a router's long queue (250 ms). The
// delay signal of a short queue is small: it overflows before a queue stands long enough to
// count, and an estimate that ignores its drops outgrows the link, the target at its ceiling
// equal to the link's rate, and the router drops for seconds. Ours stays near or under the link,
// and the picture runs: the router's drops are bursts at a probe's top that NACKs repair. On the
// long queue a rate that creeps up on the link's is stopped while its queue is short (a pacer
// half as fast again, and a back-off only once the trend saw the creep, held 20-30 ms there); a
// path whose own delay grows is no queue of ours to back off for again and again.
TEST(LoopbackShaped, AMovingPictureSizedByTheEstimateStaysUnderTheLink) {
  struct Case {
    const char* name;
    double link_bps;
    std::size_t queue_bytes;
    double fill;
    Duration delay_rise{};  // the path's own delay grows by this as the watch begins (a new route)
  };
  const Case cases[] = {
      {"20 Mbit/s, a 30 ms queue", 20e6, 75'000, 1.0},
      {"20 Mbit/s, a 30 ms queue, an encoder under its target", 20e6, 75'000, 0.85},
      {"3 Mbit/s, a 250 ms queue", 3e6, 93'750, 1.0},
      {"3 Mbit/s, a 250 ms queue, the path 25 ms longer", 3e6, 93'750, 1.0, 25ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedLink s;
    s.link.rate_bps = c.link_bps;
    s.link.queue_bytes = c.queue_bytes;
    s.receiver.renack = 40ms;
    s.receiver.pli_after = 1s;
    s.connect();
    if (::testing::Test::HasFatalFailure()) return;
    s.follow_estimate = true;
    s.fill = c.fill;
    s.key_bytes = static_cast<std::size_t>(c.link_bps / 8 * 0.03);
    s.follow(s.session->bandwidth_estimate());
    s.next_frame = s.now;
    s.run(10s);
    s.receiver.longest_freeze = {};
    s.receiver.longest_gap = {};
    const std::size_t plis = s.receiver.plis, drops = s.link.drops;
    s.watch_from = s.now;
    s.link.delay += c.delay_rise;
    s.run(30s);
    double offered = 0, most = 0;
    for (std::size_t i = 0; i + 10 <= s.offered_bits.size(); ++i) {
      double second = 0;
      for (std::size_t j = i; j < i + 10; ++j) second += s.offered_bits[j];
      most = std::max(most, second);
    }
    for (double b : s.offered_bits) offered += b;
    // Over any second, what we sent (repairs included) is the link's rate at most, but for the
    // probe that finds it full; over the half minute most of it.
    EXPECT_LE(most, 1.05 * c.link_bps) << "over the link for a second";
    EXPECT_GE(offered / 30, 0.85 * c.link_bps * c.fill);
    // The drops are bursts at the top of a probe, repaired: a few packets a second at most.
    const double packets = offered / 8 / 1200;
    EXPECT_LE(static_cast<double>(s.link.drops - drops), 0.005 * packets) << "the router dropped for seconds";
    EXPECT_EQ(s.receiver.plis, plis);
    EXPECT_LE(s.receiver.longest_gap, 200ms) << "the picture stood still";
    EXPECT_TRUE(s.receiver.missing.empty());
    // The router's queue of ours: what a probe leaves before its back-off, a few packets' worth
    // besides; never the router's long queue standing.
    auto q = s.queue_ms;
    std::sort(q.begin(), q.end());
    EXPECT_LE(q[q.size() * 95 / 100], 15.0) << "the queue's p95, ms";
  }
}
