// The session engine's threads as the transport starts them: the body of "vq-media" over the
// media loop, and what the engine shares between its threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "vq-app/engine/displays.hpp"
#include "vq-app/engine/main_picture.hpp"
#include "vq-app/engine/media_loop.hpp"
#include "vq-app/engine/peer_admission.hpp"
#include "vq-app/engine/relayed_signals.hpp"
#include "vq-app/engine/signals.hpp"
#include "vq-capture/clock.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine {

// The engine's part of the session's shared record: what the media thread publishes for the
// other engine threads, and what the input thread keeps for the media thread.
struct EngineShared {
  SharedDisplays displays;
  PauseCell pause;
  PictureStats picture;
  BitrateShares bitrates;
  // What each technician has waiting in the media thread's queue (see queue_relayed_signal).
  SignalShares signal_shares;

  std::optional<ParticipantId> lease_holder() const;
  std::set<ParticipantId> local_cursor() const;
  void set_lease_holder(std::optional<ParticipantId> holder);
  void set_local_cursor(std::set<ParticipantId> participants);

 private:
  mutable std::mutex lease_mutex_;
  std::optional<ParticipantId> lease_holder_;
  std::set<ParticipantId> local_cursor_;
};

// The devices and clock of the media thread, made by the host program.
struct MediaDevices {
  std::shared_ptr<media::CaptureFactory> captures;
  EncoderFactoryMaker encoders;
  std::shared_ptr<media::Clock> clock = media::system_clock();
  RandomSource random = system_random16;
};

// What the host keeps of the engine it starts: the bodies for `start_session_threads`, the
// shared record, and the signals the media thread hands the host for the signalling server.
struct SessionEngine {
  transport::EngineBodies bodies;
  std::shared_ptr<EngineShared> shared;
  transport::Receiver<OutgoingSignal> signals;
};
SessionEngine make_session_engine(MediaDevices devices);

// Body of "vq-media": the media loop until `Stop` or until every command sender is gone; then
// the capture stops, and the transport is shut down (its threads joined) before returning.
void media_thread_main(transport::MediaLoopArgs args, MediaDevices devices, std::shared_ptr<EngineShared> shared,
                       transport::Sender<OutgoingSignal> signals);

// Body of "vq-input" until input events are applied: a technician whose control channel opens
// gets the display list and the feature state, and the media thread learns of it; input
// events are read and dropped. Returns when the inbox closes (the transport has ended).
void input_thread_main(transport::InputThreadArgs args, std::shared_ptr<EngineShared> shared);

}  // namespace vq::engine
