/*
 * Carries signals from the session to the media side and limits how much each participant may have
 * waiting there. A session message is first turned into a media signal; queueing then checks its
 * shape, takes a share for its size and sends it. A share stays counted until it is given back
 * with the same byte count. The counts sit behind a mutex, so taking and giving back may happen on
 * different threads.
 */
#include "vq-engine/relayed_signals.hpp"

#include "vq-engine/peer_admission.hpp"

namespace vq::engine {

std::optional<media_command::Signal> relayed_media_signal(const ::velmarquin::session::v1::Signal& s) {
  using Case = ::velmarquin::session::v1::Signal::PayloadCase;
  std::optional<SignalKind> kind;
  const std::string* text = nullptr;
  switch (s.payload_case()) {
    case Case::sdp_offer: kind = SignalKind::sdp_offer, text = s.sdp_offer(); break;
    case Case::sdp_answer: kind = SignalKind::sdp_answer, text = s.sdp_answer(); break;
    case Case::ice_candidate: kind = SignalKind::ice_candidate, text = s.ice_candidate(); break;
    case Case::check_request: kind = SignalKind::check_request, text = s.check_request(); break;
    case Case::check_commitment: kind = SignalKind::check_commitment, text = s.check_commitment(); break;
    case Case::share_unavailable:
    case Case::not_set: break;
  }
  // A payload case without its text is treated like an unsupported case.
  if (!kind || !text) return std::nullopt;
  return media_command::Signal{*kind, *text, s.from_participant_id};
}

namespace {

// A session description of a browser is a few kilobytes; a candidate line well under one.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr std::size_t kMaxCandidateBytes = 2048;

}  // namespace

// Only a first check of size and opening bytes for answers and candidates, which are not parsed
// here; a commitment must parse in full. Offers and check requests are refused on this path.
bool relayed_signal_acceptable(SignalKind kind, std::string_view payload) {
  switch (kind) {
    case SignalKind::sdp_answer:
      // Lines end in CRLF or a bare LF, as session description readers accept both.
      return payload.size() <= kMaxAnswerBytes && (payload.starts_with("v=0\r\n") || payload.starts_with("v=0\n"));
    case SignalKind::ice_candidate:
      return !payload.empty() && payload.size() <= kMaxCandidateBytes && payload.front() == '{';
    case SignalKind::check_commitment:
      return parse_check_commitment(payload).has_value();
    case SignalKind::sdp_offer:
    case SignalKind::check_request:
      return false;
  }
  return false;
}

bool SignalShares::take(const ParticipantId& participant, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto& share = shares_[participant];
  // Comparing with the room left avoids an overflowing sum. The subtraction cannot wrap, because
  // bytes are added only when they fit.
  if (share.signals >= kMaxQueuedSignals || bytes > kMaxQueuedSignalBytes - share.bytes) {
    // The lookup above may have just created this entry; dropping it keeps refused participants
    // from piling up in the map.
    if (share.signals == 0) shares_.erase(participant);
    return false;
  }
  ++share.signals;
  share.bytes += bytes;
  return true;
}

void SignalShares::give_back(const ParticipantId& participant, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = shares_.find(participant);
  if (it == shares_.end()) return;
  auto& share = it->second;
  // Clamped, so giving back too much ends at zero instead of wrapping round.
  share.bytes -= std::min(bytes, share.bytes);
  if (share.signals > 0) --share.signals;
  if (share.signals == 0) shares_.erase(it);
}

std::size_t SignalShares::queued(const ParticipantId& participant) const {
  std::lock_guard lock(mutex_);
  auto it = shares_.find(participant);
  return it == shares_.end() ? 0 : it->second.signals;
}

bool queue_relayed_signal(const transport::Sender<transport::MediaRequest>& to, SignalShares& shares,
                          media_command::Signal signal) {
  if (!relayed_signal_acceptable(signal.kind, signal.payload)) return false;
  // Both values are kept aside because the signal is moved into the send, and a failed send must
  // return exactly this share.
  const auto participant = signal.participant;
  const auto bytes = signal.payload.size();
  // The share is taken before sending, so a receiver that gives it back at once finds it counted.
  if (!shares.take(participant, bytes)) return false;
  if (send_media_command(to, std::move(signal))) return true;
  shares.give_back(participant, bytes);
  return false;
}

}  // namespace vq::engine
