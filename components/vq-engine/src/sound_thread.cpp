/*
 * Runs the sound loop on its own thread and passes its packets to the transport driver as
 * commands. The thread's closure owns the devices, host, counters and clock, while the loop only
 * borrows them. Sound is optional: without a thread the session carries on.
 */
#include "vq-engine/sound_thread.hpp"

#include <pthread.h>

#include <system_error>

#include "vq-audio/pulse_source.hpp"
#include "vq-core/thread_names.hpp"

namespace vq::engine {

void TransportAudioSink::send_audio_frame(const AudioFrame& frame, const std::vector<ParticipantId>& listeners) {
  // The packet is copied into a shared frame because the command outlives this call.
  auto shared = std::make_shared<transport::EncodedFrame>();
  shared->data = frame.packet;
  // The capture time is the start of the timeline, the same for all its packets; the sample offset
  // places each packet within it.
  shared->captured = frame.timeline_start;
  shared->sample_offset = frame.position;
  commands_.send(transport::DriverInput{
      transport::TransportCommand{transport::command::SendAudio{listeners, std::move(shared)}}});
}

SoundThread::SoundThread(SoundDevices devices, std::shared_ptr<SessionHost> host,
                         transport::Sender<transport::DriverInput> commands, std::shared_ptr<SoundCounters> counters) {
  if (!devices.enabled || !host || !counters) return;
  if (!devices.sources) devices.sources = audio::pulse_audio_factory();
  auto clock = devices.clock ? devices.clock : media::system_clock();
  try {
    thread_ = std::thread([devices = std::move(devices), host = std::move(host), commands = std::move(commands),
                           counters = std::move(counters), clock = std::move(clock), stop = stop_]() mutable {
      core::name_this_thread(core::thread_name::kSound);
      // The sink is declared before the loop that borrows it, so it is destroyed after it.
      TransportAudioSink sink(std::move(commands));
      SoundLoop loop(SoundLoop::Deps{*host, *devices.sources, devices.encoders, sink, *counters, *clock});
      run_sound_loop(loop, *stop);
    });
  } catch (const std::system_error&) {
    // No thread: the session goes on without sound.
  }
}

void SoundThread::stop() {
  // The loop sees the flag between rounds, so the join waits for the round in progress.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace vq::engine
