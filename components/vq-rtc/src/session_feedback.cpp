// The receiver's reports (RTCP): loss, round trip, NACKs, key frame requests and transport
// feedback for the bandwidth estimate; our sender reports and the egress statistics.
#include "session_impl.hpp"

namespace vq::rtc {
namespace {

// Turns the receiver's RTCP into session state and events, and produces the session's own periodic
// reports. handle_rtcp routes each parsed item to the loss, round trip, repair or bandwidth code,
// with results left in the sections, rtt and events. send_reports and send_stats compare their due
// times with now, so calling them early does nothing. Both directions meet in ntp_of: it stamps
// our sender reports, and note_round_trip subtracts the receiver's echo of that stamp, so both
// must use the same clock.
constexpr Duration kSenderReportInterval = std::chrono::seconds(1);

// 32.32 fixed point: whole seconds in the upper half, the fraction in the lower. 1.5 s gives 1
// above and 500000 * 2^32 / 1000000 = 2^31 below.
std::uint64_t ntp_of(Instant t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(us / 1000000);
  const std::uint64_t frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return (secs << 32) | frac;
}

}  // namespace

void Session::Impl::handle_rtcp(Bytes packet) {
  if (!srtp || !srtp->unprotect_rtcp(packet)) return;
  // Matches the media or the retransmission SSRC; application sections are passed over, and an
  // unknown SSRC gives nullopt, so its item is ignored.
  auto find = [&](std::uint32_t ssrc) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (!sections[i].application && (sections[i].ssrc == ssrc || sections[i].rtx_ssrc == ssrc)) return i;
    return std::nullopt;
  };
  for (auto& item : rtcp::parse(packet)) {
    if (auto* rr = std::get_if<rtcp::ReceiverReport>(&item)) {
      // Blocks about a retransmission SSRC are skipped: their sequence numbers are of another
      // series than the history and reported_highest.
      for (const auto& b : rr->blocks)
        if (auto i = find(b.ssrc); i && sections[*i].ssrc == b.ssrc) {
          note_loss_report(sections[*i], b);
          note_round_trip(b);
        }
    } else if (auto* nack = std::get_if<rtcp::Nack>(&item)) {
      if (auto i = find(nack->media))
        for (auto seq : nack->sequences) answer_nack(*i, seq);
    } else if (auto* pli = std::get_if<rtcp::Pli>(&item)) {
      if (auto i = find(pli->media)) events.push_back(KeyFrameRequested{sections[*i].mid});
    } else if (auto* fir = std::get_if<rtcp::Fir>(&item)) {
      for (auto ssrc : fir->media)
        if (auto i = find(ssrc)) events.push_back(KeyFrameRequested{sections[*i].mid});
    } else if (auto* fb = std::get_if<rtcp::TransportFeedback>(&item)) {
      note_tail_feedback(*fb);
      note_answer_feedback(*fb);
      if (bwe.on_feedback(*fb, now))
        events.push_back(BandwidthEstimate{bwe.estimate(), bwe.acked_bitrate().value_or(0), bwe.queue_delay_ms(),
                                           static_cast<int>(bwe.usage()), bwe.loss_fraction(),
                                           static_cast<std::uint64_t>(bwe.delay_based()),
                                           static_cast<std::uint64_t>(bwe.loss_based())});
    }
  }
}

void Session::Impl::note_loss_report(Section& sec, const rtcp::ReportBlock& block) {
  // The fraction is in 1/256: 64 means 0.25.
  sec.stats.loss_fraction = block.fraction_lost / 256.0;
  // A report's fraction lost is of the packets after those the previous one reached.
  sec.stats.loss_sent_from.reset();
  if (sec.reported_highest)
    if (const auto* first = sent_packet(sec, static_cast<std::uint16_t>(*sec.reported_highest + 1)))
      sec.stats.loss_sent_from = first->sent_at;
  // Stored only after the lookup above, which needs the previous report's value. The cast keeps
  // the low 16 bits, the form the history uses; the + 1 wraps too, 65535 to 0.
  sec.reported_highest = static_cast<std::uint16_t>(block.highest_sequence);
}

void Session::Impl::note_round_trip(const rtcp::ReportBlock& block) {
  // Zero means the receiver has had no sender report from us to echo.
  if (block.last_sr == 0) return;
  // The middle 32 bits of our NTP time now, less the report's echo of our last sender report and
  // the receiver's holding time, in 1/65536 s.
  const auto middle = static_cast<std::uint32_t>(ntp_of(now) >> 16);
  const std::uint32_t units = middle - block.last_sr - block.delay_since_last_sr;
  if (units > 65536u * 10) return;  // negative (wrapped) or not credible
  const auto sample = std::chrono::duration_cast<Duration>(
      std::chrono::microseconds(static_cast<std::int64_t>(units) * 1'000'000 / 65536));
  // The first sample is taken whole, later ones weigh an eighth: 80 ms and a sample of 160 ms give
  // 90 ms.
  rtt = rtt ? (*rtt * 7 + sample) / 8 : sample;
}

void Session::Impl::send_reports() {
  if (!srtp) return;
  const auto p = path();
  if (!p) return;
  for (auto& sec : sections) {
    if (sec.application || !sec.last_frame || (sec.next_report && *sec.next_report > now)) continue;
    // Set before the report is protected, so a failure there waits for the next interval.
    sec.next_report = now + kSenderReportInterval;
    const auto [wall, ts] = *sec.last_frame;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - wall).count();
    // Carries the last frame's RTP timestamp forward to now, so that it pairs with the NTP time
    // beside it: 20 ms at 90000 Hz adds 1800. The cast wraps it modulo 2^32.
    const auto rtp_now = static_cast<std::uint32_t>(ts + static_cast<std::int64_t>(since) * sec.clock_rate / 1000000);
    Bytes report = rtcp::build_sender_report(sec.ssrc, ntp_of(now), rtp_now,
                                             static_cast<std::uint32_t>(sec.stats.packets_sent), sec.octets);
    const Bytes sdes = rtcp::build_sdes_cname(sec.ssrc, cname);
    report.insert(report.end(), sdes.begin(), sdes.end());
    if (!srtp->protect_rtcp(report)) continue;
    out.push_back({p->local, p->remote, std::move(report)});
  }
}

void Session::Impl::send_stats() {
  if (!srtp) return;
  if (next_stats && *next_stats > now) return;
  // Counted from now, not from the missed due time, so a late call brings no burst of events.
  next_stats = now + config.stats_interval;
  for (const auto& sec : sections)
    if (!sec.application && sec.last_frame)
      events.push_back(MediaEgressStats{sec.mid, sec.stats.bytes_sent, sec.stats.bytes_resent, sec.stats.loss_fraction, now,
                                        sec.stats.loss_sent_from});
}

}  // namespace vq::rtc
