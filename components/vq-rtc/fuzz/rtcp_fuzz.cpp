// Feeds arbitrary bytes to the RTCP, RTP header and DCEP parsers and to the packetizers.
#include "dcep.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq::rtc;
  const ByteView bytes(data, size);
  for (const auto& item : rtcp::parse(bytes)) {
    if (const auto* f = std::get_if<rtcp::TransportFeedback>(&item)) (void)f->packets.size();
  }
  (void)parse_rtp(bytes);
  (void)dcep::parse(bytes);
  (void)packetize_h264(bytes, 100);
  (void)packetize_av1(bytes, 100, true);
  return 0;
}
