// Signals that technicians send through the signalling server, on their way to the media thread.
// The host checks each one before it is queued: kinds this side never takes and payloads that
// cannot be what they claim are refused at once, and each participant may have only a small
// number of signals waiting, so that one technician's flood can neither grow the queue without
// bound nor hold back another technician's signals.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <mutex>
#include <string_view>

#include "vq-engine/media_loop.hpp"
#include "vq-proto/velmarquin/session/v1/session.hpp"

namespace vq::engine {

// A signal relayed by the server as the media thread's command; none without a payload.
std::optional<media_command::Signal> relayed_media_signal(const ::velmarquin::session::v1::Signal& s);

// How much of the media thread's queue one participant's signals may take at a time.
inline constexpr std::size_t kMaxQueuedSignals = 64;
inline constexpr std::size_t kMaxQueuedSignalBytes = 256 * 1024;

// Whether a relayed signal of this kind and payload can be of use to the media loop: answers and
// candidates of plausible form and size, and well-formed check commitments. Offers and check
// requests are only ever sent by this side.
bool relayed_signal_acceptable(SignalKind kind, std::string_view payload);

// What each participant has waiting in the media thread's queue. The host takes a share before
// it queues a signal; the media loop gives it back when it handles the signal.
class SignalShares {
 public:
  // False when the participant's share is used up: the signal is to be dropped.
  bool take(const ParticipantId& participant, std::size_t bytes);
  void give_back(const ParticipantId& participant, std::size_t bytes);
  std::size_t queued(const ParticipantId& participant) const;

 private:
  struct Share {
    std::size_t signals = 0;
    std::size_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::map<ParticipantId, Share> shares_;
};

// Checks a relayed signal and queues it for the media thread within its sender's share. False
// when it was refused: malformed, over the share, or the media thread has ended.
bool queue_relayed_signal(const transport::Sender<transport::MediaRequest>& to, SignalShares& shares,
                          media_command::Signal signal);

}  // namespace vq::engine
