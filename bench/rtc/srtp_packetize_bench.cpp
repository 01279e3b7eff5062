// Cost of sending video: H.264 packetization, RTP header with extensions, and SRTP protection,
// per RTP packet of about 1,200 bytes.
#include <benchmark/benchmark.h>

#include "rtp_packetizer.hpp"
#include "srtp_context.hpp"

using namespace vq::rtc;

namespace {

// Payload size limit given to the H.264 packetizer, and the size each packet counts for in the
// byte rate, so headers and SRTP tags stay out of that rate.
constexpr std::size_t kPayload = 1150;

// One Annex-B frame of a single large slice: n packets of FU-A.
Bytes frame_of_packets(std::size_t n) {
  // 0x65 is the NAL header of an IDR slice. FU-A spends 2 of each payload's 1150 bytes on its own
  // headers and drops the NAL header, so n = 100 gives 114,799 bytes to split by 1148: 100
  // packets, the last one byte short.
  Bytes f{0, 0, 0, 1, 0x65};
  f.resize(4 + n * (kPayload - 2), 0x42);
  return f;
}

std::unique_ptr<SrtpContext> context(SrtpProfile profile) {
  Bytes keying(SrtpContext::keying_length(profile), 7);
  return std::move(SrtpContext::create(profile, keying, true)).value();
}

void packetize_and_protect(benchmark::State& state, SrtpProfile profile) {
  auto srtp = context(profile);
  const Bytes frame = frame_of_packets(100);
  // Both counters run on across frames and wrap at 65536, so successive packets carry successive
  // sequence numbers.
  std::uint16_t seq = 0, twcc = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    const auto payloads = packetize_h264(frame, kPayload);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      std::vector<std::size_t> offsets;
      Bytes packet = build_rtp({108, i + 1 == payloads.size(), seq++, 90000, 0x1234},
                               {{1, Bytes{'0'}}, {3, Bytes{static_cast<std::uint8_t>(twcc >> 8), static_cast<std::uint8_t>(twcc)}}},
                               payloads[i], &offsets);
      ++twcc;
      if (!srtp->protect_rtp(packet)) state.SkipWithError("protect failed");
      benchmark::DoNotOptimize(packet.data());
    }
    packets += payloads.size();
  }
  // An iteration is a whole frame; counting packets makes the item rate per packet.
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPayload));
}

void protect_only(benchmark::State& state, SrtpProfile profile) {
  auto srtp = context(profile);
  // 12 header bytes plus 1188 make 1,200.
  Bytes base = build_rtp({108, false, 0, 90000, 0x1234}, {}, Bytes(1188, 0x42));
  std::uint16_t seq = 0;
  for (auto _ : state) {
    Bytes packet = base;
    // The high byte is written before seq++ below: 255 must give 0x00 0xFF, not 0x01 0xFF.
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq++);
    if (!srtp->protect_rtp(packet)) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(packetize_and_protect, aes_gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(packetize_and_protect, aes_cm_hmac_sha1_80, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_CAPTURE(protect_only, aes_gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(protect_only, aes_cm_hmac_sha1_80, SrtpProfile::Aes128CmSha1_80);
