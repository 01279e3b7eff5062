// Wake requests: a grant key's signed request for this device to wake another computer of
// its network with Wake-on-LAN magic packets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-agent/grant_keys.hpp"
#include "vq-proto/velmarquin/session/v1/device.hpp"

namespace vq::agent {

namespace ses = ::velmarquin::session::v1;

using Ipv4 = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, 6>;

struct AdapterAddress {
  Ipv4 ipv4{};
  Mac mac{};
  std::uint8_t prefix_length = 0;
  std::string interface_name;  // the adapter the address belongs to
  bool operator==(const AdapterAddress&) const = default;
};

struct WakeTarget {
  std::string request_id;
  Ipv4 broadcast{};
  Ipv4 local{};
  Mac mac{};
  std::string interface_name;
};

class WakeNetwork {
 public:
  virtual ~WakeNetwork() = default;
  // Empty on failure.
  virtual std::vector<AdapterAddress> list_adapters() = 0;
  // Nothing on success, else the system's error text.
  virtual std::optional<std::string> send_magic_packet(const WakeTarget& target) = 0;
};

// Where the system tells of its interfaces; tests and development runs name other places.
struct WakeNetworkPaths {
  std::filesystem::path class_net = "/sys/class/net";
  std::filesystem::path route_table = "/proc/net/route";
};

// The network of this computer: getifaddrs, UDP broadcast bound to the adapter.
std::unique_ptr<WakeNetwork> make_system_wake_network(WakeNetworkPaths paths = {});

// The interfaces with an IPv4 route through a gateway, from the text of the route table.
std::vector<std::string> gateway_interfaces(std::string_view route_table);
// An Ethernet or 802.11 adapter backed by a device: not a bridge, veth, tunnel or other
// interface the system made up (those have no "device" under the class folder).
bool hardware_ethernet(const std::filesystem::path& class_net, const std::string& interface_name);
// The addresses of hardware Ethernet and 802.11 adapters that have a gateway, in their order.
std::vector<AdapterAddress> keep_gateway_hardware(std::vector<AdapterAddress> all,
                                                  const std::filesystem::path& class_net,
                                                  std::string_view route_table);

// Six 0xFF bytes, then the MAC sixteen times.
std::array<std::uint8_t, 102> magic_packet(const Mac& mac);

bool individual_mac(const Mac& mac);
bool usable_adapter(const AdapterAddress& a);
Ipv4 subnet_broadcast(const Ipv4& address, std::uint8_t prefix_length);
// The first usable adapter whose subnet broadcast is the requested one.
const AdapterAddress* adapter_for_broadcast(const std::vector<AdapterAddress>& adapters, const Ipv4& broadcast);

// A served request's id and when it was issued (milliseconds since 1970).
struct RecentWake {
  std::string id;
  std::uint64_t issued_at = 0;
  bool operator==(const RecentWake&) const = default;
};

// How far a request's issued_at may lie from the clock, either way.
inline constexpr std::uint64_t kWakeWindowMs = 60'000;

// Request ids served recently, at most 64, oldest first. It belongs to the device, not to one
// run of its online loop, so a request replayed after a reconnect stays served; its owner keeps
// it across a restart of the service too, through the change callback and restore.
class RecentWakeIds {
 public:
  bool contains(const std::string& id) const;
  void add(std::string id, std::uint64_t issued_at = 0);
  std::size_t size() const { return ids_.size(); }
  const std::deque<RecentWake>& entries() const { return ids_; }
  // Takes back ids kept from before a restart whose window has not passed at now (a request
  // issued at T is accepted until T + 60 s); the others could not be accepted again anyway.
  void restore(const std::vector<RecentWake>& kept, std::uint64_t now_ms);
  // Called after each added id, from the thread that serves the requests.
  std::function<void(const std::deque<RecentWake>&)> on_change;

 private:
  std::deque<RecentWake> ids_;
};

struct WakeContext {
  RecentWakeIds& recent;
  bool ceiling_set = false;
  WakeNetwork& network;
  const GrantKeys& keys;
  std::string device_id;
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  // True when the owner is ending: a request in its pauses is left unanswered, sending no more.
  std::function<bool()> stopping;
};

// The answer to send (when the server speaks minor 18 or later), or nothing.
std::optional<ses::WakeStatus> handle_wake(WakeContext& context, const ses::SignedWake& wake);

}  // namespace vq::agent
