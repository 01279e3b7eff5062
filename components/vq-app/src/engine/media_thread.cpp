/*
 * Holds the state the engine's threads share and builds the bodies those threads run. One mutex
 * guards the lease, cursor and preview fields, and their getters return copies.
 * make_session_engine binds a single EngineShared into the input, media and clipboard bodies and
 * keeps the receiving end of the signal channel for the caller. The media body assembles
 * admission, picture pipeline and loop, runs the loop to its end, then releases what it owns in a
 * fixed order.
 */
#include "vq-app/engine/media_thread.hpp"

#include <utility>

#include "vq-app/engine/clipboard_sync.hpp"
#include "vq-app/engine/input_thread.hpp"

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

// Clearing the lease keeps the memory of who had it: after A and then an empty value, lease_holder
// is empty while last_lease_holder is still A.
void EngineShared::set_lease_holder(std::optional<ParticipantId> holder) {
  std::lock_guard lock(lease_mutex_);
  // Copied before the next line moves the value away.
  if (holder) last_lease_holder_ = holder;
  lease_holder_ = std::move(holder);
}

void EngineShared::set_local_cursor(std::set<ParticipantId> participants) {
  std::lock_guard lock(lease_mutex_);
  local_cursor_ = std::move(participants);
}

// Changes one entry under the lock. Reading the set, editing the copy and writing it back could
// lose another thread's change.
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
  // The cast yields null when the host is absent or is not a SessionHost, and the check below
  // covers both.
  auto host = std::dynamic_pointer_cast<SessionHost>(args.host);
  if (!host || !devices.captures || !shared) {
    // Without an engine host or devices there is no session to run: the transport ends at once.
    transport::shutdown_transport(args.transport);
    return;
  }
  auto clock = devices.clock ? devices.clock : media::system_clock();
  const auto out = args.transport.commands;
  {
    // Each object is built from earlier ones and destroyed in reverse, so the loop goes before the
    // pipeline, and the pipeline before the encoder starter.
    auto starter = threaded_encoder_starter(devices.encoders);
    PeerAdmission admission(*host, out, signals, devices.random ? devices.random : system_random16);
    MainPicturePipeline picture(MainPicturePipeline::Deps{*devices.captures, *starter, *host, shared->displays,
                                                          shared->pause, shared->picture, out, args.shared->started,
                                                          nullptr},
                                clock->now());
    // The callbacks read the shared state anew each time they are called. The raw pointers into it
    // stay valid because this function holds its own reference until it returns.
    MediaLoop loop(MediaLoop::Deps{*host, out, signals, admission, picture,
                                   [shared] { return shared->lease_holder(); },
                                   [shared] { return shared->local_cursor(); }, nullptr, &shared->bitrates,
                                   &shared->signal_shares});
    run_media_loop(loop, args.requests, args.events, *clock);
    // The loop stopped the capture; the picture's encoder threads end with it here.
  }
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
  // The inputs are copied out here, before the media body below moves the whole device record
  // away.
  engine.bodies.input = [shared, inputs = devices.inputs](transport::InputThreadArgs args) {
    run_input_thread_main(std::move(args), shared, inputs);
  };
  // Mutable because running it moves the captured devices and signal sender into the thread, so
  // the body serves a single run.
  engine.bodies.media = [devices = std::move(devices), shared, signal_tx](transport::MediaLoopArgs args) mutable {
    media_thread_main(std::move(args), std::move(devices), shared, std::move(signal_tx));
  };
  engine.bodies.clipboard = [shared](transport::ClipboardThreadArgs args) { clipboard_thread_main(std::move(args), shared); };
  return engine;
}

}  // namespace vq::engine
