// The session's ICE server list turned into what the driver uses without
// waiting on the network: STUN server addresses and TURN relays, resolved on
// short-lived threads of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vq-transport/channel.hpp"
#include "vq-transport/types.hpp"

namespace vq::transport {

// One usable TURN URL with its server's credentials.
struct TurnServerSpec {
  std::string host;  // as written, without brackets
  std::uint16_t port = 0;
  RelayTransport transport = RelayTransport::udp;
  std::string username;
  std::string credential;
  bool operator==(const TurnServerSpec&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing for an empty host or a bad port.
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> parse_host_port(std::string_view text);

// A "turn:" or "turns:" URL (RFC 7065) as a spec without credentials.
std::optional<TurnServerSpec> parse_ice_server_url(std::string_view url);

// The first IPv4 address of a host: literals need no lookup, names go to the
// system resolver.
using HostLookup = std::function<std::optional<std::array<std::uint8_t, 4>>(const std::string& host)>;
HostLookup system_host_lookup();

struct ResolvedIceServers {
  std::vector<SocketAddr> stun_servers;  // sorted, without duplicates
  std::vector<RelaySpec> relays;         // in list order, one per address, port and transport
};

// Everything the resolver thread works out, without the thread.
ResolvedIceServers resolve_ice_servers(const std::vector<std::string>& urls,
                                       const std::vector<TurnServerSpec>& specs, const HostLookup& lookup);

// The resolver threads "vq-transp-dns" of one transport: each sends
// StunServers and then Relays to the driver and ends. Dropping the owner waits
// for them. A system lookup cannot be cut short, so a thread still inside one
// after kStopGrace is left to finish alone: it holds only its own copies, and
// its sends to an ended driver are dropped.
class ResolverThreads {
 public:
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  ResolverThreads();
  ResolverThreads(const ResolverThreads&) = delete;
  ResolverThreads& operator=(const ResolverThreads&) = delete;
  ~ResolverThreads();

  // Starts one thread for this list; only parses on the caller's thread. When
  // no thread can be started, the list is lost and the driver keeps its
  // previous servers.
  void spawn(const Sender<DriverInput>& driver, const std::vector<IceServer>& servers,
             HostLookup lookup = system_host_lookup());

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// How many resolver threads of the process have not ended yet.
std::size_t live_resolver_threads();

}  // namespace vq::transport
