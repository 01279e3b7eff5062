// Feeds arbitrary datagrams to a connected session, as if they came from the peer's address:
// classification, STUN against the agreed credentials, DTLS records of a live association and
// SRTCP with keys in place all see garbage. The session is connected once to an answering peer
// made of the stack's own parts, on a virtual clock, and connected anew whenever an input has
// ended it.
#include <memory>

#include "answering_peer.hpp"
#include "vq-rtc/session.hpp"

namespace {

using namespace vq::rtc;
using namespace std::chrono_literals;

const SocketAddr kOurs = *SocketAddr::parse_ip("10.77.0.1", 4000);
const SocketAddr kTheirs = *SocketAddr::parse_ip("10.77.0.2", 5000);

struct Live {
  Instant now = Instant{} + 2000h;
  std::unique_ptr<Session> session = std::move(Session::create({}, now)).value();
  vq::rtc::testing::AnsweringPeer peer{kTheirs, kOurs};
  bool connected = false;
  bool channel_open = false;

  // Drains what the session has to say; datagrams for the peer reach it only while connecting.
  void drain(bool to_peer) {
    for (int guard = 0; guard < 10000; ++guard) {
      auto out = session->poll_output();
      if (auto* d = std::get_if<Datagram>(&out)) {
        if (to_peer && d->destination == kTheirs) peer.receive(now, *d);
      } else if (auto* e = std::get_if<Event>(&out)) {
        if (std::holds_alternative<Connected>(*e)) connected = true;
        if (std::holds_alternative<ChannelOpened>(*e)) channel_open = true;
      } else if (std::holds_alternative<Timeout>(out)) {
        return;
      }
    }
  }

  bool connect() {
    session->add_local_candidate(*Candidate::host(kOurs));
    session->add_media(MediaKind::Video, "screen", "screen");
    session->add_media(MediaKind::Audio, "sound", "sound");
    ChannelConfig control;
    control.label = "control";
    if (!session->add_channel(control).ok()) return false;
    auto offer = session->create_offer();
    if (!offer) return false;
    auto answer = parse_sdp(peer.answer_for(offer->sdp));
    if (!answer.ok() || !session->accept_answer(*offer, *answer).ok()) return false;
    for (int i = 0; i < 400 && !(connected && channel_open); ++i) {
      drain(true);
      peer.pump(now);
      while (!peer.outbox.empty()) {
        auto d = std::move(peer.outbox.front());
        peer.outbox.pop_front();
        if (session->accepts(d)) session->handle_receive(now, d);
      }
      now += 5ms;
      session->handle_timeout(now);
    }
    drain(true);
    return connected && channel_open && session->alive();
  }
};

// The connected session, made again once an input has ended it. It is never destroyed at exit,
// where the stack's own statics may already be gone.
Live* live() {
  static Live* current = nullptr;
  if (!current || !current->session->alive()) {
    delete current;
    current = new Live();
    if (!current->connect()) {
      delete current;
      current = nullptr;
    }
  }
  return current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Live* l = live();
  if (!l) __builtin_trap();  // the loopback no longer connects: nothing below would be tested
  const Datagram d{kTheirs, kOurs, Bytes(data, data + size)};
  if (l->session->accepts(d)) l->session->handle_receive(l->now, d);
  l->drain(false);
  return 0;
}
