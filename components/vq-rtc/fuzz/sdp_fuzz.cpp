// Feeds arbitrary text to the SDP parser and, when it parses, to a session as an answer.
#include "vq-rtc/sdp.hpp"
#include "vq-rtc/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq::rtc;
  auto sd = parse_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sd.ok()) return 0;
  (void)sd->effective_fingerprint();
  // A fresh offer each time so that every answer is checked against the same shape.
  auto fresh = Session::create({}, Instant{});
  if (!fresh.ok()) return 0;
  auto& s = **fresh;
  s.add_media(MediaKind::Video, "screen", "screen");
  s.add_media(MediaKind::Audio, "sound", "sound");
  ChannelConfig c;
  c.label = "control";
  (void)s.add_channel(c);
  auto offer = s.create_offer();
  if (offer) (void)s.accept_answer(*offer, *sd);
  while (!std::holds_alternative<Timeout>(s.poll_output())) {
  }
  return 0;
}
