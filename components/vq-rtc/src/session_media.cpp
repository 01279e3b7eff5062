// Media: frames into RTP packets, the pacer that sends them at the estimated rate, and
// retransmissions.
#include <algorithm>
#include <cmath>

#include "session_impl.hpp"

namespace vq::rtc {
namespace {

// Largest RTP payload: 1200-byte datagrams less the RTP header, our extensions and the SRTP tag.
constexpr std::size_t kMaxRtpPayload = 1150;
constexpr std::size_t kHistoryPackets = 2048;
// A burst of the pacer is at most kPacerBurst of the rate, and kPacerLeastBurst at least (two full
// packets: a packet goes while any budget is left): a router's queue takes a burst at the speed
// of the wire, and a shallow one (a few tens of milliseconds) drops what does not fit.
constexpr double kPacerBurst = 0.005;  // seconds
constexpr double kPacerLeastBurst = 1500;  // bytes
// A turn that came a little late while video waited sends what the time since the last turn
// carried, when that is kPacerLateBurst or less: a busy computer wakes the thread a few
// milliseconds late at every turn, and a burst of 5 ms a turn then sent 0.85 of the rate at 5 ms
// late, 0.68 at 7 ms, while the encoder made frames for all of it. The wire was idle from us
// meanwhile, so the router's queue holds no more of ours than that at once when the rate is the
// link's. A turn later still (a thread that slept) sends one burst, and the rest is made up for
// in turns brought forward (kPacerCatchUp).
constexpr double kPacerLateBurst = 0.012;  // seconds
// While video waits, the time a late turn slept is made up for, up to kPacerCatchUp of the rate,
// in further turns of one burst each, kPacerCatchUpPace times the rate at most. When the rate is
// the link's, all that is made up stands in the router's queue (the link idled while the thread
// slept, and carries no faster now): kPacerCatchUp is kPacerLateBurst, no more than a turn 12 ms
// late brings at once. With 40 ms made up a busy computer's late turns kept ours' queue on a
// 3 Mbit/s router at 20-30 ms (p95), with 12 ms at 16-20. The rest of a longer sleep is lost, as
// after a pause, and the frames wait for what the pacer still holds; a thread that is 8 ms late
// or more at every turn sends about three quarters of the rate.
constexpr double kPacerCatchUp = kPacerLateBurst;  // seconds
constexpr double kPacerCatchUpPace = 1.25;
constexpr Duration kPacerTurn = std::chrono::milliseconds(5);
constexpr Duration kPacerLeastTurn = std::chrono::milliseconds(1);
// A fall of the send rate to kFallShare of what it was or less, while the pacer holds (then or
// within kAfterFall) more video than kMostHeldAfterFall of the new rate: the frames not yet begun
// go, once (see shed_after_fall). The link's own queue is full by then; a key frame at the new
// rate takes a few tens of milliseconds, so more than that of old frames is worth dropping.
constexpr double kFallShare = 0.6;
constexpr Duration kMostHeldAfterFall = std::chrono::milliseconds(100);
constexpr Duration kAfterFall = std::chrono::seconds(1);

std::uint32_t rtp_timestamp(const Bytes& packet) {
  return packet.size() < 8 ? 0 : static_cast<std::uint32_t>(packet[4]) << 24 | static_cast<std::uint32_t>(packet[5]) << 16 |
                                     static_cast<std::uint32_t>(packet[6]) << 8 | packet[7];
}

}  // namespace

std::vector<HeaderExtension> Session::Impl::extensions_for(const Section& sec,
                                                           std::optional<std::size_t>& twcc_index) const {
  std::vector<HeaderExtension> ext;
  if (!sec.answer) return ext;
  if (auto it = sec.answer->extmap.find(std::string(kExtMid)); it != sec.answer->extmap.end() && it->second < 15)
    ext.push_back({it->second, Bytes(sec.mid.begin(), sec.mid.end())});
  if (auto it = sec.answer->extmap.find(std::string(kExtTransportCc)); it != sec.answer->extmap.end() && it->second < 15) {
    twcc_index = ext.size();
    ext.push_back({it->second, Bytes{0, 0}});
  }
  if (sec.kind == MediaKind::Video)
    if (auto it = sec.answer->extmap.find(std::string(kExtPlayoutDelay)); it != sec.answer->extmap.end() && it->second < 15)
      ext.push_back({it->second, playout_delay_data(config.playout_delay_min, config.playout_delay_max)});
  return ext;
}

void Session::Impl::send_media() {
  using namespace std::chrono_literals;
  const auto p = path();
  // Budget of the pacer: the send bitrate, however much it holds. What goes faster than the link
  // stands in the router's queue, and a short one drops it; a pacer that falls behind is the
  // encoder's to answer (its target), and after a fall its old frames go (shed_after_fall).
  const double rate = send_bitrate;
  const double elapsed = pacer_time && now > *pacer_time ? std::chrono::duration<double>(now - *pacer_time).count() : 0.0;
  pacer_budget += rate / 8.0 * elapsed;
  pacer_time = now;
  // After a pause the budget starts from one burst, so that a new frame is spread out. While video
  // waited all along, the time since the last turn is its own: a thread woken late (a busy computer
  // wakes it 20-50 ms after it asked, now and then more) would otherwise send less than the rate,
  // and the frames would wait in the pacer while the link stays idle. What it is owed still leaves
  // one burst at a time: the burst allowance refills at kPacerCatchUpPace times the rate, and the
  // turns come sooner while the budget holds more than a burst (see next_turn).
  const double burst = std::max(rate / 8.0 * kPacerBurst, kPacerLeastBurst);
  const double cap = pacer_waiting && config.pacer_catch_up ? std::max(burst, rate / 8.0 * kPacerCatchUp) : burst;
  pacer_budget = std::min(pacer_budget, cap);
  const double turn_burst = pacer_waiting && elapsed <= kPacerLateBurst ? std::max(burst, rate / 8.0 * elapsed) : burst;
  pacer_burst = std::min(turn_burst, pacer_burst + kPacerCatchUpPace * rate / 8.0 * elapsed);
  while (!pacer.empty()) {
    if (!pacer.front().audio && (pacer_budget <= 0 || pacer_burst <= 0)) {
      // Audio is never held back by video.
      auto it = std::find_if(pacer.begin(), pacer.end(), [](const Queued& q) { return q.audio; });
      if (it == pacer.end()) break;
      std::rotate(pacer.begin(), it, it + 1);
    }
    auto q = std::move(pacer.front());
    pacer.pop_front();
    pacer_bytes -= q.packet.size();
    if (!q.audio) {
      pacer_budget -= static_cast<double>(q.packet.size());
      pacer_burst -= static_cast<double>(q.packet.size());
    }
    if (!srtp || !p) continue;
    // Counted as they leave, not as they are queued: the receiver's loss reports are read against
    // this rate, and a frame that waits here has not been sent yet.
    auto& stats = sections[q.section].stats;
    (q.rtx_of ? stats.bytes_resent : stats.bytes_sent) += q.packet.size();
    if (!q.rtx_of && !q.audio && q.packet.size() >= 12) {
      if (auto* sent = sent_packet(sections[q.section], static_cast<std::uint16_t>(q.packet[2] << 8 | q.packet[3])))
        sent->sent_at = now;
      sections[q.section].last_sent_timestamp = rtp_timestamp(q.packet);
    }
    if (q.frame_end) note_frame_sent(q.section, q.frame_first, *q.frame_end);
    if (q.twcc_offset) {
      q.packet[*q.twcc_offset] = static_cast<std::uint8_t>(transport_sequence >> 8);
      q.packet[*q.twcc_offset + 1] = static_cast<std::uint8_t>(transport_sequence);
      bwe.on_packet_sent(transport_sequence, now, q.packet.size());
      auto& tail = sections[q.section].tail;
      const auto carried = q.frame_end ? q.frame_end : q.rtx_of;
      if (tail && carried && *carried == tail->sequence) tail->unanswered.push_back(transport_sequence);
      if (q.answer && q.rtx_of) {
        answers_sent.push_back({transport_sequence, q.section, *q.rtx_of});
        if (answers_sent.size() > kHistoryPackets) answers_sent.pop_front();
      }
      ++transport_sequence;
    }
    if (!srtp->protect_rtp(q.packet)) continue;
    out.push_back({p->local, p->remote, std::move(q.packet)});
  }
  pacer_waiting = std::any_of(pacer.begin(), pacer.end(), [](const Queued& q) { return !q.audio; });
  // The next turn: in kPacerTurn, or while the budget owes more than a burst, as soon as the
  // allowance holds kPacerLeastBurst again. A busy computer wakes the thread a few milliseconds
  // after each time it asks, and a turn asked for only once the allowance held a whole burst came
  // a burst's time plus that lateness after the last: 5 ms of the rate in 8-9 ms at 4 ms late. Asked
  // for sooner, the lateness itself refills the allowance; a turn that comes on time sends less.
  next_turn.reset();
  if (pacer.empty()) return;
  Duration wait = kPacerTurn;
  if (pacer_waiting && pacer_budget >= burst) {
    const double seconds = std::max(kPacerLeastBurst - pacer_burst, 0.0) * 8.0 / (kPacerCatchUpPace * rate);
    wait = std::clamp<Duration>(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)), kPacerLeastTurn, kPacerTurn);
  }
  next_turn = now + wait;
}

void Session::Impl::start_key_frame(std::size_t index, std::uint16_t first) {
  // Repairs of the frames before a key frame would only hold it back on a link that just lost
  // them: what waits of them goes, and NACKs for them go unanswered.
  sections[index].key_from = first;
  for (auto it = pacer.begin(); it != pacer.end();) {
    if (it->section == index && it->rtx_of && before(*it->rtx_of, first)) {
      pacer_bytes -= it->packet.size();
      it = pacer.erase(it);
    } else {
      ++it;
    }
  }
}

Session::Impl::Section::Sent* Session::Impl::sent_packet(Section& sec, std::uint16_t sequence) {
  // The history holds consecutive sequence numbers, oldest first.
  if (sec.history.empty()) return nullptr;
  const auto index = static_cast<std::uint16_t>(sequence - sec.history.front().sequence);
  if (index >= sec.history.size() || sec.history[index].sequence != sequence) return nullptr;
  return &sec.history[index];
}

std::size_t Session::Impl::queue_rtx(Section& sec, std::size_t index, std::uint16_t sequence) {
  if (!sec.answer) return 0;
  if (const Section::Sent* held = sent_packet(sec, sequence)) {
    const Section::Sent& sent = *held;
    std::optional<std::uint8_t> rtx_pt;
    for (const auto& [rtx, apt] : sec.answer->rtx)
      if (apt == sent.payload_type) rtx_pt = rtx;
    if (!rtx_pt || sec.rtx_ssrc == 0) return 0;
    Bytes payload{static_cast<std::uint8_t>(sent.sequence >> 8), static_cast<std::uint8_t>(sent.sequence)};
    payload.insert(payload.end(), sent.payload.begin(), sent.payload.end());
    std::optional<std::size_t> twcc_index;
    auto ext = extensions_for(sec, twcc_index);
    std::vector<std::size_t> offsets;
    RtpHeader h{*rtx_pt, sent.marker, sec.rtx_sequence++, sent.timestamp, sec.rtx_ssrc};
    Queued q{index, build_rtp(h, ext, payload, &offsets), std::nullopt};
    q.rtx_of = sent.sequence;
    q.queued_at = now;
    if (twcc_index) q.twcc_offset = offsets[*twcc_index];
    // Retransmissions go ahead of new media.
    const std::size_t bytes = q.packet.size();
    pacer_bytes += bytes;
    pacer.push_front(std::move(q));
    return bytes;
  }
  return 0;
}

Result<void, Error> Session::write_media(std::string_view mid, std::uint8_t payload_type, Instant wallclock,
                                         std::uint64_t rtp_time, std::uint32_t clock_rate, ByteView frame) {
  auto& m = *impl_;
  if (m.dead || m.closed_in_order) return err(Error{"session closed"});
  if (!m.srtp) return err(Error{"media is not connected"});
  std::size_t index = m.sections.size();
  for (std::size_t i = 0; i < m.negotiated_sections; ++i)
    if (m.sections[i].mid == mid && !m.sections[i].application) index = i;
  if (index == m.sections.size()) return err(Error{"no negotiated media " + std::string(mid)});
  auto& sec = m.sections[index];
  if (!sec.answer || sec.answer->rejected()) return err(Error{"media rejected"});
  const AnsweredCodec* codec = nullptr;
  for (const auto& c : sec.answer->codecs)
    if (c.payload_type == payload_type) codec = &c;
  if (!codec) return err(Error{"payload type not negotiated"});
  std::vector<Bytes> payloads;
  bool key = false;
  if (codec->is("H264")) {
    payloads = packetize_h264(frame, kMaxRtpPayload);
    key = h264_has_idr(frame);
  } else if (codec->is("AV1")) {
    key = av1_has_sequence_header(frame);
    payloads = packetize_av1(frame, kMaxRtpPayload, key);
  }
  else if (codec->is("opus")) payloads.emplace_back(frame.begin(), frame.end());
  else return err(Error{"codec " + codec->name + " cannot be sent"});
  if (payloads.empty()) return err(Error{"nothing to send in the frame"});
  const auto timestamp = static_cast<std::uint32_t>(rtp_time) + sec.timestamp_offset;
  sec.clock_rate = clock_rate;
  sec.last_frame = std::make_pair(wallclock, timestamp);
  if (!sec.next_report) sec.next_report = m.now;
  // After frames were dropped for a fall, the frames that build on them are of no use until the
  // key frame asked for comes (a second at most).
  if (sec.shed_until_key && m.now < *sec.shed_until_key && !key && sec.kind == MediaKind::Video) return {};
  if (key) sec.shed_until_key.reset();
  if (key && sec.kind == MediaKind::Video) {
    // The frames still waiting are of no use once a key frame follows them: on a link that has
    // just fallen they would hold it back by what they take to send (and the receiver, missing
    // what went before them, could not show them anyway). Soon after a fall the rest of the frame
    // partly sent goes too: begun at the old rate, a large frame takes a quarter of a second and
    // more at the new one, into a link that is dropping part of it. Its sequence numbers go to
    // the key frame, so the receiver sees a frame that ended early, not a loss.
    std::vector<bool> which(m.sections.size(), false);
    which[index] = true;
    (void)m.drop_waiting_video(which, m.last_fall && m.now - *m.last_fall <= kAfterFall);
  }
  const std::uint16_t first_sequence = sec.sequence;
  if (key) m.start_key_frame(index, first_sequence);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::optional<std::size_t> twcc_index;
    auto ext = m.extensions_for(sec, twcc_index);
    std::vector<std::size_t> offsets;
    // The marker ends a video frame; sound is sent without talkspurt marking.
    RtpHeader h{payload_type, sec.kind == MediaKind::Video && i + 1 == payloads.size(), sec.sequence++, timestamp, sec.ssrc};
    Impl::Queued q{index, build_rtp(h, ext, payloads[i], &offsets), std::nullopt};
    if (twcc_index) q.twcc_offset = offsets[*twcc_index];
    sec.stats.packets_sent++;
    sec.octets += static_cast<std::uint32_t>(payloads[i].size());
    q.audio = sec.kind == MediaKind::Audio;
    if (h.marker) {
      q.frame_end = h.sequence;
      q.frame_first = first_sequence;
    }
    q.queued_at = m.now;
    if (sec.kind == MediaKind::Video) {
      sec.history.push_back({h.sequence, timestamp, h.marker, payload_type, std::move(payloads[i]), std::nullopt, std::nullopt});
      if (sec.history.size() > kHistoryPackets) sec.history.pop_front();
    }
    m.pacer_bytes += q.packet.size();
    m.pacer.push_back(std::move(q));
  }
  if (!m.next_stats) m.next_stats = m.now + m.config.stats_interval;
  m.pump();
  if (sec.kind == MediaKind::Video && !key) m.shed_after_fall();
  return {};
}

std::uint64_t Session::bandwidth_estimate() const { return impl_->bwe.estimate(); }

Session::PacerState Session::pacer_state(Instant now) const {
  PacerState state;
  state.bytes = impl_->pacer_bytes;
  for (const auto& q : impl_->pacer)
    if (now > q.queued_at) state.oldest = std::max(state.oldest, now - q.queued_at);
  return state;
}

std::size_t Session::waiting_bytes(std::string_view mid) const {
  const auto& m = *impl_;
  std::size_t bytes = 0;
  for (const auto& q : m.pacer)
    if (m.sections[q.section].mid == mid) bytes += q.packet.size();
  return bytes;
}

void Session::set_send_bitrate(double bits_per_second) {
  if (!std::isfinite(bits_per_second) || bits_per_second <= 0) return;
  auto& m = *impl_;
  const double before = m.send_bitrate;
  m.send_bitrate = bits_per_second;
  if (bits_per_second <= kFallShare * before) m.fell_at = m.last_fall = m.now;
  m.shed_after_fall();
}

std::vector<bool> Session::Impl::drop_waiting_video(const std::vector<bool>& which, bool begun_too) {
  std::vector<bool> dropped(sections.size(), false);
  // The first sequence number of the packets dropped (first transmissions only), and how many.
  std::vector<std::optional<std::uint16_t>> from_of(sections.size());
  std::vector<std::size_t> count_of(sections.size(), 0);
  for (auto it = pacer.begin(); it != pacer.end();) {
    auto& sec = sections[it->section];
    // The frame partly sent keeps its rest unless told otherwise.
    const bool begun = !begun_too && !it->rtx_of && sec.last_sent_timestamp &&
                       rtp_timestamp(it->packet) == *sec.last_sent_timestamp;
    if (it->audio || begun || !which[it->section]) {
      ++it;
      continue;
    }
    dropped[it->section] = true;
    if (!it->rtx_of && it->packet.size() >= 12) {
      const auto sequence = static_cast<std::uint16_t>(it->packet[2] << 8 | it->packet[3]);
      auto& from = from_of[it->section];
      if (!from || before(sequence, *from)) from = sequence;
      ++count_of[it->section];
    }
    pacer_bytes -= it->packet.size();
    it = pacer.erase(it);
  }
  pacer_waiting = std::any_of(pacer.begin(), pacer.end(), [](const Queued& q) { return !q.audio; });
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // The packets dropped never reached the wire: their sequence numbers are given again, so that
    // the receiver sees no gap. A gap would count in its reports as packets the link lost, and
    // the loss cap, answering that with a limit, would lower the rate again, and with it the
    // pacer, which then drops the next frames: the picture held at a fraction of the link.
    if (!from_of[i]) continue;
    auto& sec = sections[i];
    const auto from = *from_of[i];
    if (static_cast<std::uint16_t>(sec.sequence - from) != count_of[i]) continue;
    while (!sec.history.empty() && !before(sec.history.back().sequence, from)) {
      sec.octets -= static_cast<std::uint32_t>(sec.history.back().payload.size());
      sec.history.pop_back();
    }
    sec.stats.packets_sent -= std::min<std::uint64_t>(sec.stats.packets_sent, count_of[i]);
    sec.sequence = from;
  }
  return dropped;
}

void Session::Impl::shed_after_fall() {
  // Once in the time after a fall: frames the encoder made before it took the new rate come
  // after the fall itself.
  if (!fell_at || now - *fell_at > kAfterFall) return;
  std::size_t video = 0;
  for (const auto& q : pacer)
    if (!q.audio) video += q.packet.size();
  if (static_cast<double>(video) * 8.0 <= send_bitrate * std::chrono::duration<double>(kMostHeldAfterFall).count()) return;
  // Frames made for the old rate: pushed through at the new one they would keep the link's queue
  // full for longer than a picture that starts again from a key frame. Repairs go too.
  const auto shed = drop_waiting_video(std::vector<bool>(sections.size(), true), false);
  // Only the frame partly sent was held: the frames after it may still be dropped.
  if (std::none_of(shed.begin(), shed.end(), [](bool b) { return b; })) return;
  fell_at.reset();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!shed[i]) continue;
    ++sections[i].stats.sheds;
    sections[i].shed_until_key = now + kAfterFall;
    // The receiver starts anew from the key frame asked for. What already went out is still
    // repaired until that key frame comes: its losses (often what made the rate fall) would
    // otherwise stop the picture where it is, with nothing but the key frame to end it.
    events.push_back(KeyFrameRequested{sections[i].mid});
  }
}

std::optional<Session::MediaStats> Session::media_stats(std::string_view mid) const {
  for (const auto& sec : impl_->sections)
    if (sec.mid == mid && !sec.application) return sec.stats;
  return std::nullopt;
}

}  // namespace vq::rtc
