#include "vq-engine/media_thread.hpp"

#include <utility>

#include "vq-core/thread_slice.hpp"
#include "vq-engine/clipboard_sync.hpp"
#include "vq-engine/input_thread.hpp"
#include "vq-engine/preview_thread.hpp"
#include "vq-engine/window_tracks.hpp"

namespace vq::engine {

std::optional<ParticipantId> EngineShared::lease_holder() const {
  std::lock_guard lock(lease_mutex_);
  return lease_holder_;
}

std::optional<ParticipantId> EngineShared::last_lease_holder() const {
  std::lock_guard lock(lease_mutex_);
  return last_lease_holder_;
}

std::set<ParticipantId> EngineShared::local_cursor() const {
  std::lock_guard lock(lease_mutex_);
  return local_cursor_;
}

void EngineShared::set_lease_holder(std::optional<ParticipantId> holder) {
  std::lock_guard lock(lease_mutex_);
  if (holder) last_lease_holder_ = holder;
  lease_holder_ = std::move(holder);
}

void EngineShared::set_local_cursor(std::set<ParticipantId> participants) {
  std::lock_guard lock(lease_mutex_);
  local_cursor_ = std::move(participants);
}

void EngineShared::set_local_cursor_of(const ParticipantId& participant, bool local) {
  std::lock_guard lock(lease_mutex_);
  if (local)
    local_cursor_.insert(participant);
  else
    local_cursor_.erase(participant);
}

std::set<ParticipantId> EngineShared::previews_wanted() const {
  std::lock_guard lock(lease_mutex_);
  return previews_wanted_;
}

void EngineShared::set_previews_wanted(const ParticipantId& participant, bool on) {
  std::lock_guard lock(lease_mutex_);
  if (on)
    previews_wanted_.insert(participant);
  else
    previews_wanted_.erase(participant);
}

void media_thread_main(transport::MediaLoopArgs args, MediaDevices devices, std::shared_ptr<EngineShared> shared,
                       transport::Sender<OutgoingSignal> signals) {
  auto host = std::dynamic_pointer_cast<SessionHost>(args.host);
  if (!host || !devices.captures || !shared) {
    // Without an engine host or devices there is no session to run: the transport ends at once.
    transport::shutdown_transport(args.transport);
    return;
  }
  auto clock = devices.clock ? devices.clock : media::system_clock();
  const auto out = args.transport.commands;
  // "vq-sound" runs beside the media loop and ends before the transport does.
  SoundThread sound(std::move(devices.sound), host, out, std::shared_ptr<SoundCounters>(shared, &shared->sound));
  // "vq-previews" likewise.
  PreviewThread previews(devices.thumbnails, host, out, shared, clock);
  // The loop captures the screen and hands frames to the encoder: a change on the screen should
  // not wait for a busy neighbour's slice. Asked after the sound and preview threads started, so
  // only the picture's threads (encoders, window streams) inherit it.
  (void)core::ask_short_time_slice();
  {
    // The main picture's encoders tell the window tracks whether they run on the rate-controlled tier.
    auto main_hardware = std::make_shared<std::atomic<int>>(-1);
    auto starter = threaded_encoder_starter(note_encoder_tier(devices.encoders, main_hardware));
    PeerAdmission admission(*host, out, signals, devices.random ? devices.random : system_random16);
    WindowTracks* windows = nullptr;
    MediaLoop* media_loop = nullptr;
    MainPicturePipeline picture(MainPicturePipeline::Deps{*devices.captures, *starter, *host, shared->displays,
                                                          shared->pause, shared->picture, out, args.shared->started,
                                                          [&windows](DisplayId d) {
                                                            return !windows || windows->release_display_for_main(d);
                                                          },
                                                          devices.capture_failed,
                                                          [stats = args.shared->stats()]() -> std::uint64_t {
                                                            return stats ? stats->screen_waiting_bytes.load(std::memory_order_relaxed) : 0;
                                                          }},
                                clock->now());
    auto window_starter = thread_window_starter();
    WindowTracks tracks(window_tracks_deps(*host, out, *window_starter, shared, picture, main_hardware, clock,
                                           threaded_window_encoders(devices.encoders), host,
                                           [&media_loop] { return media_loop ? media_loop->recipients()
                                                                             : std::vector<ParticipantId>{}; }));
    windows = &tracks;
    if (devices.windows) tracks.window_source(devices.windows);
    MediaLoop loop(MediaLoop::Deps{*host, out, signals, admission, picture,
                                   [shared] { return shared->lease_holder(); },
                                   [shared] { return shared->local_cursor(); }, &tracks, &shared->bitrates,
                                   &shared->signal_shares});
    media_loop = &loop;
    run_media_loop(loop, args.requests, args.events, *clock);
    media_loop = nullptr;
    windows = nullptr;
    // The loop stopped the capture and the window streams; the picture's encoder threads end with it here.
  }
  previews.stop();
  sound.stop();
  // Released in this order: the devices, the host, the signal sender, then the transport,
  // whose driver and receive threads are joined before the events and the shared record go.
  devices.captures.reset();
  devices.encoders = nullptr;
  host.reset();
  args.host.reset();
  signals.reset();
  transport::shutdown_transport(args.transport);
  args.events.close();
  args.shared.reset();
}

SessionEngine make_session_engine(MediaDevices devices) {
  auto shared = std::make_shared<EngineShared>();
  auto [signal_tx, signal_rx] = transport::unbounded_channel<OutgoingSignal>();
  SessionEngine engine;
  engine.shared = shared;
  engine.signals = std::move(signal_rx);
  engine.bodies.input = [shared, inputs = devices.inputs,
                         injections = devices.injections](transport::InputThreadArgs args) {
    run_input_thread_main(std::move(args), shared, inputs, injections);
  };
  engine.bodies.media = [devices = std::move(devices), shared, signal_tx](transport::MediaLoopArgs args) mutable {
    media_thread_main(std::move(args), std::move(devices), shared, std::move(signal_tx));
  };
  engine.bodies.clipboard = [shared](transport::ClipboardThreadArgs args) { clipboard_thread_main(std::move(args), shared); };
  return engine;
}

}  // namespace vq::engine
