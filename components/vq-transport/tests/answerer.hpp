// An answering technician made of the WebRTC stack's own parts (a controlled ICE agent, a DTLS
// client, an SCTP association, SRTP), wired to a driver on a virtual clock with no network.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver.hpp"
#include "sdp_text.hpp"
#include "answering_peer.hpp"
#include "rtcp.hpp"
#include "rtp_packetizer.hpp"
#include "vq-transport/check_code.hpp"

namespace vq::transport::testing {

using namespace vq::rtc;

// Has to agree with the local address and port that Rig gives its driver, as the technicians see
// this as the source of its datagrams.
inline const SocketAddr kOurs = *SocketAddr::parse_ip("10.77.0.1", 4000);

struct Answerer : rtc::testing::AnsweringPeer {
  explicit Answerer(SocketAddr address) : AnsweringPeer(address, kOurs) {}

  // A LocalCandidate text of the computer.
  void add_candidate_json(const std::string& json, Instant now) {
    // A text that does not parse is passed over silently, so a test notices it only by the missing
    // candidate.
    if (auto c = parse_candidate_json(json)) ice.add_remote_candidate(*c, now);
  }
};

// Records what the driver sends on its socket.
struct FakeSocket final : DatagramSink {
  // Holds what was sent since the last step. Sending always succeeds here, so a full socket is not
  // played out.
  std::vector<std::pair<SocketAddr, Bytes>> sent;
  bool send_to(ByteView bytes, const SocketAddr& destination) override {
    sent.emplace_back(destination, Bytes(bytes.begin(), bytes.end()));
    return true;
  }
};

// A driver with its channels, a virtual clock and any number of answering technicians.
struct Rig {
  // Starts 2000 hours past zero, which leaves room for times reckoned back from now. It moves only
  // when a step advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Instant{} + std::chrono::hours(2000));
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::shared_ptr<TransportStats> stats = std::make_shared<TransportStats>();
  Receiver<TransportEvent> events;
  Receiver<InputInbox> input;
  Receiver<ClipboardInbox> clipboard;
  Receiver<FileInbox> files;
  // The rig reads nothing from this; it only keeps the receiving end of the spare channel open.
  Receiver<DriverInput> spare_rx;
  std::unique_ptr<Driver> driver;
  std::map<std::string, std::unique_ptr<Answerer>> peers;
  std::map<SocketAddr, std::string, SocketAddrLess> by_address;
  std::vector<TransportEvent> seen;
  std::vector<InputInbox> input_items;
  std::vector<ClipboardInbox> clipboard_items;
  std::vector<FileInbox> file_items;
  std::vector<std::pair<SocketAddr, Bytes>> unrouted;  // sent to no known technician
  std::vector<IpAddress> probed;  // what the address probe finds

  explicit Rig(bool discovered = false, bool relay_only = false) {
    auto [etx, erx] = unbounded_channel<TransportEvent>();
    auto [itx, irx] = unbounded_channel<InputInbox>();
    auto [ctx, crx] = unbounded_channel<ClipboardInbox>();
    auto [ftx, frx] = unbounded_channel<FileInbox>();
    auto [stx, srx] = unbounded_channel<DriverInput>();
    events = std::move(erx);
    input = std::move(irx);
    clipboard = std::move(crx);
    files = std::move(frx);
    spare_rx = std::move(srx);
    DriverSetup s;
    s.clock = clock;
    s.socket = socket;
    s.local_port = 4000;
    s.events = etx;
    s.input_inbox = itx;
    s.clipboard_inbox = ctx;
    s.file_inbox = ftx;
    s.spare = stx;
    s.stats = stats;
    s.local_addresses = {*IpAddress::parse("10.77.0.1")};
    s.discovered = discovered;
    // Reads `probed` at the moment of the call, so a test can change the list midway. It captures
    // `this`, so the rig must not be moved.
    s.probe = [this] { return probed; };
    s.relay_only = relay_only;
    driver = std::make_unique<Driver>(std::move(s));
  }

  // Each technician needs an IP of its own, since datagrams are routed by address and the port is
  // 5000 for all. Using an id again replaces its Answerer and ends earlier references to it.
  Answerer& technician(const std::string& id, const std::string& ip) {
    auto addr = *SocketAddr::parse_ip(ip, 5000);
    by_address[addr] = id;
    return *(peers[id] = std::make_unique<Answerer>(addr));
  }

  // Runs on the calling thread, and the events it causes are in `seen` by the time it returns.
  void command(TransportCommand c) { driver->handle_input(DriverInput{std::move(c)}); drain(); }

  void drain() {
    while (auto e = events.try_recv()) seen.push_back(std::move(*e));
    while (auto e = input.try_recv()) input_items.push_back(std::move(*e));
    while (auto e = clipboard.try_recv()) clipboard_items.push_back(std::move(*e));
    while (auto e = files.try_recv()) file_items.push_back(std::move(*e));
  }

  // One driver turn plus one round trip to every technician.
  void step(Duration advance = std::chrono::milliseconds(5)) {
    (void)driver->timed_work();
    // Read once, so that everything exchanged within a step carries the same time.
    Instant now = clock->now();
    for (auto& [dest, bytes] : socket->sent) {
      auto it = by_address.find(dest);
      if (it == by_address.end()) {
        unrouted.emplace_back(dest, std::move(bytes));
        continue;
      }
      peers[it->second]->receive(now, Datagram{kOurs, dest, std::move(bytes)});
    }
    // Cleared before the technicians speak: the driver may answer them during handle_input, and
    // those datagrams have to stay for the next step.
    socket->sent.clear();
    for (auto& [id, p] : peers) {
      p->pump(now);
      while (!p->outbox.empty()) {
        auto d = std::move(p->outbox.front());
        p->outbox.pop_front();
        driver->handle_input(DriverInput{driver_input::Datagram{std::move(d.bytes), d.source, now}});
      }
    }
    // Time moves only after the exchange, so timers that fall due in this interval are seen by
    // advance_sessions at the new time.
    clock->advance(advance);
    driver->advance_sessions();
    drain();
  }
  void run(Duration total) {
    // Whole steps of 5 ms are taken, so a total of 12 ms runs three of them and ends at 15.
    Instant end = clock->now() + total;
    while (clock->now() < end) step();
  }

  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    // `seen` is not emptied between calls, so the result covers the rig's whole life, in order of
    // arrival.
    for (const auto& e : seen)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  template <class T>
  std::vector<T> inputs() const {
    std::vector<T> out;
    for (const auto& e : input_items)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  template <class T>
  std::vector<T> file_inputs() const {
    std::vector<T> out;
    for (const auto& e : file_items)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  std::string last_offer(const std::string& id) const {
    std::string sdp;
    // Later offers overwrite earlier ones; without any offer for this peer the text stays empty.
    for (const auto& o : of<event::LocalOffer>())
      if (o.peer == id) sdp = o.sdp;
    return sdp;
  }

  // AddPeer, answer, and run until the peer connects.
  void connect(const std::string& id, std::optional<Commitment> commitment = std::nullopt) {
    // technician() must have been called for this id, as its entry is used unchecked. The offer is
    // read straight after AddPeer, which works because command() has already collected the events.
    command(command::AddPeer{id, commitment});
    command(command::ApplyAnswer{id, peers[id]->answer_for(last_offer(id))});
    // 600 ms of virtual time, which is 120 steps of 5 ms.
    run(std::chrono::milliseconds(600));
  }
};

// Made from the technician's own certificate, so it can be handed to connect() as the commitment
// expected of that peer.
inline Commitment commitment_of(const Answerer& a) {
  return check_commitment(a.cert->fingerprint().bytes);
}

}  // namespace vq::transport::testing
