// The session engine's threads as the transport starts them: the body of "vq-media" over the
// media loop, and what the engine shares between its threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "vq-capture/clock.hpp"
#include "vq-capture/screen_capture.hpp"
#include "vq-capture/thumbnail.hpp"
#include "vq-engine/displays.hpp"
#include "vq-engine/injection_stamp.hpp"
#include "vq-engine/input_state.hpp"
#include "vq-engine/main_picture.hpp"
#include "vq-engine/media_loop.hpp"
#include "vq-engine/peer_admission.hpp"
#include "vq-engine/relayed_signals.hpp"
#include "vq-engine/signals.hpp"
#include "vq-engine/sound_thread.hpp"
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
  // Clipboard items written here, sent to a technician, and refused (the clipboard thread's).
  struct ClipboardCounters {
    std::atomic<std::uint64_t> applied{0}, sent{0}, refused{0};
  } clipboard;
  // The input thread's counters.
  InputCounters input;
  // The displays shown as window tracks, read by the input thread.
  SharedWindowTracks window_tracks;
  // The sound thread's state and counters.
  SoundCounters sound;
  // Display previews sent, and frames of window tracks handed to the transport.
  std::atomic<std::uint64_t> previews_sent{0};
  std::atomic<std::uint64_t> window_frames_sent{0};

  std::optional<ParticipantId> lease_holder() const;
  // The most recent holder of the lease; kept when the lease is released (local clipboard
  // changes still go to it).
  std::optional<ParticipantId> last_lease_holder() const;
  std::set<ParticipantId> local_cursor() const;
  // A holder also becomes the last holder.
  void set_lease_holder(std::optional<ParticipantId> holder);
  void set_local_cursor(std::set<ParticipantId> participants);
  // The participant joins (true) or leaves the viewers that draw the cursor themselves.
  void set_local_cursor_of(const ParticipantId& participant, bool local);
  // The participants that asked for display previews.
  std::set<ParticipantId> previews_wanted() const;
  void set_previews_wanted(const ParticipantId& participant, bool on);

 private:
  mutable std::mutex lease_mutex_;
  std::optional<ParticipantId> lease_holder_;
  std::optional<ParticipantId> last_lease_holder_;
  std::set<ParticipantId> local_cursor_;
  std::set<ParticipantId> previews_wanted_;
};

// The devices and clock of the media thread, made by the host program.
struct MediaDevices {
  std::shared_ptr<media::CaptureFactory> captures;
  EncoderFactoryMaker encoders;
  std::shared_ptr<media::Clock> clock = media::system_clock();
  RandomSource random = system_random16;
  // The input thread's injector, made on that thread when it starts; empty: XTEST on $DISPLAY.
  std::function<std::unique_ptr<input::InputInjector>()> inputs;
  // Where the input thread notes the time of each step it injects; none: nowhere.
  std::shared_ptr<InjectionStamp> injections;
  // The computer's sound, captured on "vq-sound" while the media thread runs.
  SoundDevices sound;
  // A capture factory of its own for each window track; none: every open is refused.
  std::shared_ptr<WindowCaptureProvider> windows;
  // Display previews on "vq-previews"; none: no previews.
  std::shared_ptr<media::ThumbnailSourceFactory> thumbnails;
  // Told on the media thread when the main picture's capture fails while it is wanted (the
  // system's message) and when it delivers again (none).
  std::function<void(const std::optional<std::string>&)> capture_failed;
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

}  // namespace vq::engine
