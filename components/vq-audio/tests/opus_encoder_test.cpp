#include "vq-audio/opus_encoder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace vq::audio {
namespace {

// Interleaved stereo: a tone of `hz` on the left, half as loud on the right.
std::vector<float> tone(double hz, std::size_t from, std::size_t samples = kFrameSamples) {
  std::vector<float> out;
  for (std::size_t i = from; i < from + samples; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kSoundRate));
    out.push_back(v);
    out.push_back(v / 2);
  }
  return out;
}

// Power of `hz` in one channel (Goertzel), relative to the channel's whole power.
double share_at(const std::vector<float>& stereo, int channel, double hz) {
  const double w = 2 * std::numbers::pi * hz / kSoundRate;
  double s1 = 0, s2 = 0, total = 0;
  std::size_t n = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < stereo.size(); i += 2, ++n) {
    const double s = stereo[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    total += stereo[i] * stereo[i];
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return total > 0 ? power / (total * static_cast<double>(n) / 2) : 0;
}

TEST(OpusEncoder, OnlyWholeTwentyMillisecondStereoFrames) {
  auto encoder = make_opus_encoder();
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  std::array<std::uint8_t, kMaxOpusPacket> out{};
  for (std::size_t floats : {std::size_t{0}, std::size_t{960}, std::size_t{1919}, std::size_t{1921}, std::size_t{3840}}) {
    std::vector<float> samples(floats, 0.1f);
    EXPECT_FALSE((*encoder)->encode_opus_frame(samples, out).ok()) << floats << " floats";
  }
  std::vector<float> samples(kFrameFloats, 0.0f);
  EXPECT_TRUE((*encoder)->encode_opus_frame(samples, out).ok());
}

// A tone goes through as standard 20 ms stereo full-band Opus that a decoder plays back at the
// same pitch, each packet within the largest size.
TEST(OpusEncoder, ToneDecodesAtItsPitch) {
  auto encoder = make_opus_encoder();
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  int code = 0;
  OpusDecoder* decoder = opus_decoder_create(kSoundRate, 2, &code);
  ASSERT_EQ(code, OPUS_OK);
  std::vector<float> decoded;
  std::array<std::uint8_t, kMaxOpusPacket> packet{};
  std::size_t bytes = 0;
  constexpr int kFrames = 50;  // one second
  for (int f = 0; f < kFrames; ++f) {
    auto n = (*encoder)->encode_opus_frame(tone(1000, f * kFrameSamples), packet);
    ASSERT_TRUE(n.ok()) << n.error();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, kMaxOpusPacket);
    bytes += *n;
    EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(*n), kSoundRate), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 2);
    EXPECT_EQ(opus_packet_get_bandwidth(packet.data()), OPUS_BANDWIDTH_FULLBAND);
    std::vector<float> pcm(kFrameFloats);
    ASSERT_EQ(opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(*n), pcm.data(), 960, 0), 960);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(decoder);
  // About 64 kbit/s.
  const double kbits = static_cast<double>(bytes) * 8 / 1000;
  EXPECT_GT(kbits, 40.0);
  EXPECT_LT(kbits, 90.0);
  // After the decoder's start-up the signal is the tone, on both channels.
  const std::vector<float> settled(decoded.begin() + 10 * kFrameFloats, decoded.end());
  EXPECT_GT(share_at(settled, 0, 1000), 0.9);
  EXPECT_GT(share_at(settled, 1, 1000), 0.9);
  EXPECT_LT(share_at(settled, 0, 1500), 0.01);
}

}  // namespace
}  // namespace vq::audio
