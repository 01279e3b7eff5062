// The session's ICE server list turned into what the driver uses without
// waiting on the network: STUN server addresses and TURN relays, resolved on a
// short-lived thread of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Starts the detached thread "vq-transport-dns", which sends StunServers and
// then Relays to the driver and ends. Only parses on the caller's thread.
void spawn_dns_resolver(const Sender<DriverInput>& driver, const std::vector<IceServer>& servers,
                        HostLookup lookup = system_host_lookup());

}  // namespace vq::transport
