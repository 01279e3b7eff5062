// The thread "vq-sound": its devices, the sink over the transport's commands, and its start and
// stop around the media thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "vq-engine/sound_loop.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine {

// The sound devices of a session, made by the host program. Empty members: the monitor of
// PulseAudio's default sink, and libopus.
struct SoundDevices {
  std::shared_ptr<audio::AudioSourceFactory> sources;
  OpusEncoderMaker encoders;
  std::shared_ptr<media::Clock> clock;  // empty: the system's
  bool enabled = true;                  // false: the session has no sound
};

// SendAudio to the transport, the packet shared by the peers it goes to; a transport that is
// gone drops it.
class TransportAudioSink final : public AudioSink {
 public:
  explicit TransportAudioSink(transport::Sender<transport::DriverInput> commands) : commands_(std::move(commands)) {}
  void send_audio_frame(const AudioFrame& frame, const std::vector<ParticipantId>& listeners) override;

 private:
  transport::Sender<transport::DriverInput> commands_;
};

// "vq-sound" while it runs; stopping sets its stop flag and joins it (the capture is closed
// first).
class SoundThread {
 public:
  SoundThread() = default;
  SoundThread(SoundDevices devices, std::shared_ptr<SessionHost> host,
              transport::Sender<transport::DriverInput> commands, std::shared_ptr<SoundCounters> counters);
  ~SoundThread() { stop(); }
  SoundThread(const SoundThread&) = delete;
  SoundThread& operator=(const SoundThread&) = delete;
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace vq::engine
