// Feeds arbitrary datagrams to a session that has applied chromium's answer, as if they came from
// the peer's address: classification, STUN, DTLS records and SRTCP all see garbage.
#include <fstream>
#include <sstream>

#include "vq-rtc/session.hpp"

namespace {

using namespace vq::rtc;

const SocketAddr kOurs = *SocketAddr::parse_ip("10.77.0.1", 4000);
const SocketAddr kTheirs = *SocketAddr::parse_ip("10.77.0.2", 5000);

Session& session() {
  static std::unique_ptr<Session> s = [] {
    auto created = std::move(Session::create({}, Instant{})).value();
    created->add_local_candidate(*Candidate::host(kOurs));
    created->add_media(MediaKind::Video, "screen", "screen");
    created->add_media(MediaKind::Audio, "sound", "sound");
    ChannelConfig c;
    c.label = "control";
    (void)created->add_channel(c);
    auto offer = created->create_offer();
    std::ifstream in(VQ_RTC_ANSWER);
    std::stringstream ss;
    ss << in.rdbuf();
    auto answer = parse_sdp(ss.str());
    if (offer && answer.ok()) (void)created->accept_answer(*offer, *answer);
    created->add_remote_candidate(*Candidate::host(kTheirs));
    return created;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = session();
  Datagram d{kTheirs, kOurs, Bytes(data, data + size)};
  if (s.accepts(d)) s.handle_receive(Instant{}, d);
  for (int i = 0; i < 100 && !std::holds_alternative<Timeout>(s.poll_output()); ++i) {
  }
  return 0;
}
