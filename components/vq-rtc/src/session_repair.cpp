// Repairs of lost packets: the last packet of a sparse stream's frame sent again until the
// receiver is seen to have it, and answers to the receiver's NACKs.
#include <algorithm>

#include "session_impl.hpp"

namespace vq::rtc {
namespace {

// While a stream sends at most kSparseFrames frames a second, a frame of at most
// kDuplicatedFrame packets is sent twice, and a larger one has its last packet sent once more
// when nothing followed it for kTailProbeAfter (a little over a frame interval at 30 a second).
// Until transport feedback shows a copy of the last packet arrived, it goes again a repair
// interval later (the round trip and kRepairMargin; kUnmeasuredRepair before the round trip is
// known), kTailProbes times in all; at once when the feedback shows every copy sent so far lost.
// Without transport feedback nothing shows the copies arrived: the one probe only.
constexpr std::size_t kSparseFrames = 10;
constexpr std::size_t kDuplicatedFrame = 4;
constexpr Duration kTailProbeAfter = std::chrono::milliseconds(40);
constexpr std::size_t kTailProbes = 4;
constexpr Duration kRepairMargin = std::chrono::milliseconds(20);
constexpr Duration kUnmeasuredRepair = std::chrono::milliseconds(100);
constexpr Duration kLeastRepair = std::chrono::milliseconds(30);
constexpr Duration kMostRepair = std::chrono::milliseconds(250);
// A probe due while packets of its stream wait in the pacer looks again this much later.
constexpr Duration kTailRecheck = std::chrono::milliseconds(5);
// Answers to NACKs: a packet goes again at most once in kNackResendGap (asks repeated within
// that time are one ask), and what NACKs bring back stays within kNackShare of the pacer's
// rate over the last second. On a link that drops most of what it gets (a link that just
// became much slower), unbounded answers would keep it full by themselves: every answer lost
// is asked for again.
constexpr Duration kNackResendGap = std::chrono::milliseconds(50);
constexpr double kNackShare = 1.0 / 3.0;
constexpr Duration kNackWindow = std::chrono::seconds(1);
// An answer the transport feedback shows lost goes again at once, kMostAnswersLost times in all:
// a receiver asks again only a few times, a round trip apart, and then waits for a key frame for
// seconds. When the answers to a packet are lost that often, or there is no room for another, a
// key frame is asked for instead (at most once in kRepairKeySpacing).
constexpr std::uint8_t kMostAnswersLost = 3;
constexpr Duration kRepairKeySpacing = std::chrono::seconds(1);

}  // namespace

void Session::Impl::note_frame_sent(std::size_t index, std::uint16_t first, std::uint16_t last) {
  auto& sec = sections[index];
  while (!sec.frames_sent.empty() && now - sec.frames_sent.front() >= std::chrono::seconds(1)) sec.frames_sent.pop_front();
  sec.frames_sent.push_back(now);
  // Only a sparse stream (a still screen with a change now and then): in a moving picture the
  // next frame soon shows a loss, and copies or probes of every frame would cost a packet each.
  const bool sparse = sec.frames_sent.size() <= kSparseFrames;
  sec.tail.reset();
  const auto packets = static_cast<std::uint16_t>(last - first) + 1u;
  if (sparse && packets <= kDuplicatedFrame) {
    // A small change goes twice at once: a lost packet then costs nothing, where a repair
    // would cost a round trip or more.
    sec.tail = Section::TailRepair{last, now + repair_interval(), 0, {}};
    for (std::uint16_t seq = first;; ++seq) {
      queue_rtx(sec, index, seq);
      if (seq == last) break;
    }
  } else if (sparse) {
    sec.tail = Section::TailRepair{last, now + kTailProbeAfter, 0, {}};
  }
}

Duration Session::Impl::repair_interval() const {
  if (!rtt) return kUnmeasuredRepair;
  return std::clamp<Duration>(*rtt + kRepairMargin, kLeastRepair, kMostRepair);
}

bool Session::Impl::has_transport_feedback(const Section& sec) const {
  return sec.answer && sec.answer->extmap.contains(std::string(kExtTransportCc));
}

void Session::Impl::probe_tails() {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto& sec = sections[i];
    if (!sec.tail || sec.tail->due > now) continue;
    auto& tail = *sec.tail;
    // A newer frame on its way or sent shows the receiver what it lacks.
    const std::size_t most = has_transport_feedback(sec) ? kTailProbes : 1;
    if (static_cast<std::uint16_t>(sec.sequence - 1) != tail.sequence || tail.probes >= most) {
      sec.tail.reset();
      continue;
    }
    // Copies still waiting in the pacer go first.
    if (std::any_of(pacer.begin(), pacer.end(), [&](const Queued& q) { return q.section == i; })) {
      tail.due = now + kTailRecheck;
      continue;
    }
    if (queue_rtx(sec, i, tail.sequence) == 0) {
      sec.tail.reset();
      continue;
    }
    ++tail.probes;
    tail.due = now + repair_interval();
  }
}

void Session::Impl::note_tail_feedback(const rtcp::TransportFeedback& feedback) {
  for (auto& sec : sections) {
    if (!sec.tail || sec.tail->unanswered.empty()) continue;
    auto& tail = *sec.tail;
    bool arrived = false, lost = false;
    for (const auto& [sequence, arrival] : feedback.packets) {
      auto it = std::find(tail.unanswered.begin(), tail.unanswered.end(), sequence);
      if (it == tail.unanswered.end()) continue;
      if (arrival) {
        arrived = true;
        break;
      }
      tail.unanswered.erase(it);
      lost = true;
    }
    if (arrived)
      sec.tail.reset();
    else if (lost && tail.unanswered.empty())
      tail.due = now;  // every copy sent so far is lost: the next goes at once
  }
}

bool Session::Impl::before_key_frame(Section& sec, std::uint16_t sequence) {
  // By their places in the history, not by the numbers alone: a key frame 32,768 packets back
  // (16 s of a 20 Mbit/s picture) is, modulo 2^16, ahead of every packet sent since, and every
  // NACK went unanswered until the next key frame. One no longer held is older than all that is.
  if (!sec.key_from || !sent_packet(sec, *sec.key_from) || !sent_packet(sec, sequence)) return false;
  const std::uint16_t front = sec.history.front().sequence;
  return static_cast<std::uint16_t>(sequence - front) < static_cast<std::uint16_t>(*sec.key_from - front);
}

void Session::Impl::answer_nack(std::size_t index, std::uint16_t sequence) {
  auto& sec = sections[index];
  if (before_key_frame(sec, sequence)) return;
  auto* it = sent_packet(sec, sequence);
  if (!it || (it->answered && now - *it->answered < kNackResendGap)) return;
  send_answer(index, *it);
}

bool Session::Impl::send_answer(std::size_t index, Section::Sent& sent) {
  while (!nack_answers.empty() && now - nack_answers.front().first >= kNackWindow) nack_answers.pop_front();
  std::size_t recent = 0;
  for (const auto& [when, bytes] : nack_answers) recent += bytes;
  if (static_cast<double>(recent + sent.payload.size()) * 8.0 > kNackShare * send_bitrate) return false;
  sent.answered = now;
  const std::size_t bytes = queue_rtx(sections[index], index, sent.sequence);
  if (bytes == 0) return false;
  nack_answers.emplace_back(now, bytes);
  pacer.front().answer = true;
  return true;
}

void Session::Impl::note_answer_feedback(const rtcp::TransportFeedback& feedback) {
  if (answers_sent.empty()) return;
  std::vector<bool> key(sections.size(), false);
  for (const auto& packet : feedback.packets) {
    const auto transport = packet.first;
    const auto& arrival = packet.second;
    auto it = std::find_if(answers_sent.begin(), answers_sent.end(), [&](const AnswerSent& a) { return a.transport == transport; });
    if (it == answers_sent.end()) continue;
    const AnswerSent lost = *it;
    answers_sent.erase(it);
    if (arrival) continue;
    auto& sec = sections[lost.section];
    if (before_key_frame(sec, lost.sequence)) continue;
    auto* sent = sent_packet(sec, lost.sequence);
    if (!sent) continue;
    if (++sent->answers_lost > kMostAnswersLost || !send_answer(lost.section, *sent)) key[lost.section] = true;
  }
  if (std::find(key.begin(), key.end(), true) == key.end()) return;
  if (repair_key_asked && now - *repair_key_asked < kRepairKeySpacing) return;
  repair_key_asked = now;
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (key[i]) events.push_back(KeyFrameRequested{sections[i].mid});
}

}  // namespace vq::rtc
