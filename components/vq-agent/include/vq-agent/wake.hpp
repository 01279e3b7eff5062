// Wake requests: a grant key's signed request for this device to wake another computer of
// its network with Wake-on-LAN magic packets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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

// The network of this computer: getifaddrs, UDP broadcast bound to the adapter.
std::unique_ptr<WakeNetwork> make_system_wake_network();

// Six 0xFF bytes, then the MAC sixteen times.
std::array<std::uint8_t, 102> magic_packet(const Mac& mac);

bool individual_mac(const Mac& mac);
bool usable_adapter(const AdapterAddress& a);
Ipv4 subnet_broadcast(const Ipv4& address, std::uint8_t prefix_length);
// The first usable adapter whose subnet broadcast is the requested one.
const AdapterAddress* adapter_for_broadcast(const std::vector<AdapterAddress>& adapters, const Ipv4& broadcast);

// Request ids served recently, at most 64, oldest first. It belongs to the device, not to one
// run of its online loop, so a request replayed after a reconnect stays served.
class RecentWakeIds {
 public:
  bool contains(const std::string& id) const;
  void add(std::string id);
  std::size_t size() const { return ids_.size(); }

 private:
  std::deque<std::string> ids_;
};

struct WakeContext {
  RecentWakeIds& recent;
  bool ceiling_set = false;
  WakeNetwork& network;
  const GrantKeys& keys;
  std::string device_id;
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The answer to send (when the server speaks minor 18 or later), or nothing.
std::optional<ses::WakeStatus> handle_wake(WakeContext& context, const ses::SignedWake& wake);

}  // namespace vq::agent
