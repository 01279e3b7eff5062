// The whole transport with a TURN server in its ICE server list: the resolver,
// the relay list, the stream threads and the candidates, on real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "coturn.hpp"
#include "vq-transport/relay/ice_servers.hpp"
#include "vq-transport/relay/turn_stream.hpp"
#include "vq-transport/transport.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// GetParam() picks both the server address and the URL form, so one test body covers UDP, TCP and
// TLS between the client and the TURN server.
class TransportThroughCoturn : public CoturnTest {
 protected:
  TransportThroughCoturn() : CoturnTest("vq-transport-coturn-") {}
  // UDP is the plain "turn:" form, TCP needs the "?transport=tcp" suffix, and TLS is asked for by
  // the "turns:" scheme alone.
  std::string url() const {
    const auto server = coturn_->address(GetParam());
    const std::string host_port = "127.0.0.1:" + std::to_string(server.port);
    switch (GetParam()) {
      case RelayTransport::udp: return "turn:" + host_port;
      case RelayTransport::tcp: return "turn:" + host_port + "?transport=tcp";
      default: return "turns:" + host_port;
    }
  }
};

TEST_P(TransportThroughCoturn, RelayOnlyPeersGetTheRelayedCandidate) {
  TransportConfig config;
  config.local_addresses = std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
  config.relay_only = true;
  config.ice_servers = {IceServer{{url()}, "user", "pass"}};
  // Set for all three transports, though only the TLS one has a server certificate to verify
  // against this test CA.
  config.turn_extra_ca_file = certs_.ca_cert.string();
  auto started = start_transport(std::move(config));
  ASSERT_TRUE(started.ok());
  started->handle.commands.send(DriverInput{TransportCommand{command::AddPeer{"tech-1", std::nullopt}}});

  std::optional<std::string> relayed;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!relayed && std::chrono::steady_clock::now() < deadline) {
    TransportEvent event;
    // The short wait brings control back to the loop condition at least every 200 ms, so the 15 s
    // deadline holds even when no event arrives.
    if (started->events.recv_until(std::chrono::steady_clock::now() + 200ms, event) != RecvStatus::Item) continue;
    if (auto* candidate = std::get_if<event::LocalCandidate>(&event)) {
      // A non-fatal check: a host candidate fails the test, but the loop still goes on to look for
      // the relayed one. Other events are skipped.
      EXPECT_EQ(candidate->candidate.find("typ host"), std::string::npos) << "relay only";
      if (candidate->candidate.find("typ relay") != std::string::npos) relayed = candidate->candidate;
    }
  }
  ASSERT_TRUE(relayed.has_value()) << "no relayed candidate through " << url();
  EXPECT_NE(relayed->find("127.0.0.1"), std::string::npos) << *relayed;
  // Has to come before the two counts, which are read at once and without waiting: the threads
  // must have ended by the time this call returns.
  shutdown_transport(started->handle);
  // Once stopped, no stream or resolver thread of the transport is left.
  EXPECT_EQ(live_turn_streams(), 0u);
  EXPECT_EQ(live_resolver_threads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportThroughCoturn,
                         ::testing::Values(RelayTransport::udp, RelayTransport::tcp, RelayTransport::tls),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case RelayTransport::udp: return std::string("Udp");
                             case RelayTransport::tcp: return std::string("Tcp");
                             default: return std::string("Tls");
                           }
                         });

}  // namespace
}  // namespace vq::transport
