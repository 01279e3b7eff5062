// The computer's side of datachannel_throughput.mjs --transport: the real transport (its session
// threads and driver, as the sharing program starts them) on a UDP socket, driven over stdin/stdout
// with JSON lines. Bulk data goes out as the file thread sends it (counted items queued in the
// transport, which writes them to the "files" channel as its pacing allows) and what the page
// sends on "files" is counted as the file thread would receive it.
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "json_lines.hpp"
#include "vq-transport/transport.hpp"

using namespace vq::transport;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using testing::print;

// The transport's counted file queue takes 16 MiB at most; the feeder keeps less than that ahead
// of what the transport has written to its socket.
constexpr std::uint64_t kAhead = 8 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vq-transport-bulk-peer <local IPv4 address>\n";
    return 2;
  }
  auto [file_tx, file_rx] = unbounded_channel<FileInbox>();
  TransportConfig config;
  config.local_addresses = std::vector<IpAddress>{*IpAddress::parse(argv[1])};
  config.file_inbox = file_tx;
  file_tx.reset();
  auto started = start_transport(std::move(config));
  if (!started.ok()) {
    std::cerr << "start: " << started.error().message() << "\n";
    return 1;
  }
  auto commands = started->handle.commands;
  auto stats = started->handle.stats;
  const std::string peer = "bench";

  std::atomic<std::uint64_t> key_frame_requests{0};
  std::thread events([&key_frame_requests, rx = std::move(started->events)]() mutable {
    while (auto e = rx.recv()) {
      if (std::holds_alternative<event::KeyFrameRequest>(*e)) ++key_frame_requests;
      if (auto* o = std::get_if<event::LocalOffer>(&*e)) print({{"type", "offer"}, {"sdp", o->sdp}});
      if (auto* c = std::get_if<event::LocalCandidate>(&*e)) print({{"type", "local-candidate"}, {"candidate", c->candidate}});
      if (std::holds_alternative<event::PeerConnected>(*e)) print({{"type", "connected"}});
      if (auto* c = std::get_if<event::PeerClosed>(&*e)) print({{"type", "closed"}, {"reason", c->reason}});
    }
  });
  std::atomic<std::uint64_t> expect{0};
  std::thread files([&expect, rx = std::move(file_rx)]() mutable {
    std::uint64_t received = 0;
    while (auto item = rx.recv()) {
      if (auto* d = std::get_if<file_inbox::Data>(&*item)) {
        d->backlog->fetch_sub(d->length);
        received += d->bytes.size();
        const auto want = expect.load();
        if (want && received >= want) {
          print({{"type", "bulk-received"}, {"bytes", received}});
          received = 0;
          expect = 0;
        }
      }
      if (std::holds_alternative<file_inbox::FilesChannelUp>(*item)) print({{"type", "files-up"}});
    }
  });
  std::thread feeder;

  print({{"type", "ready"}, {"port", started->handle.local_port}});
  commands.send(DriverInput{TransportCommand{command::AddPeer{peer, std::nullopt}}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto m = json::parse(line, nullptr, false);
    if (m.is_discarded() || !m.is_object()) continue;
    auto type = m.value("type", "");
    if (type == "quit") break;
    if (type == "answer") {
      commands.send(DriverInput{TransportCommand{command::ApplyAnswer{peer, m.value("sdp", "")}}});
    } else if (type == "candidate") {
      commands.send(DriverInput{TransportCommand{command::AddRemoteCandidate{peer, m.value("candidate", "")}}});
    } else if (type == "expect") {
      expect = m.value("bytes", std::uint64_t{0});
    } else if (type == "bulk") {
      const std::size_t size = m.value("size", 65536u);
      const std::size_t count = m.value("count", 1024u);
      if (feeder.joinable()) feeder.join();
      feeder = std::thread([&commands, stats, peer, size, count] {
        const std::uint64_t base = stats->bytes_sent.load();
        std::uint64_t queued = 0;
        for (std::size_t i = 0; i < count; ++i) {
          while (queued > stats->bytes_sent.load() - base + kAhead) std::this_thread::sleep_for(1ms);
          commands.send(DriverInput{TransportCommand{command::QueueFileData{peer, Bytes(size, 0x5a), true}}});
          queued += size;
        }
      });
    } else if (type == "stats") {
      print({{"type", "stats"}, {"sent", stats->bytes_sent.load()}, {"target", stats->target_bitrate.load()}, {"restarts", stats->restarts.load()},
             {"key_frame_requests", key_frame_requests.load()}});
    }
  }
  if (feeder.joinable()) feeder.join();
  commands.reset();
  shutdown_transport(started->handle);
  events.join();
  files.join();
  return 0;
}
