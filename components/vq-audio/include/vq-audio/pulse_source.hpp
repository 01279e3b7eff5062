// The computer's sound from PulseAudio (or PipeWire's pulse server): the monitor of the default
// playback sink, as 48 kHz stereo floats. The source follows the default sink: when the server
// names another one, or the sink it records goes away, it moves to the new default.
#pragma once

#include <memory>
#include <string>

#include "vq-audio/audio_source.hpp"

namespace vq::audio {

struct PulseOptions {
  std::string server;  // empty: the user's default server
  std::string application_name = "Velmarquin";
};

// A stateless factory; each source it makes holds its own server connection.
std::shared_ptr<AudioSourceFactory> pulse_audio_factory(PulseOptions options = {});

}  // namespace vq::audio
