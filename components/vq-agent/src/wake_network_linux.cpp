// Adapters from getifaddrs (AF_INET addresses, AF_PACKET for the hardware address), kept when
// they are Ethernet or 802.11 hardware with a gateway, and the magic packet from a UDP socket
// tied to the adapter that serves the subnet.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "vq-agent/wake.hpp"

namespace vq::agent {

namespace fs = std::filesystem;

// Returns the names of interfaces with a route that is both up and goes through a gateway, in
// order of first appearance and without repeats. A row "eth0 00000000 0101A8C0 0003" has flags
// 0x3, so both bits are set and eth0 is kept; with flags 0001 it is a direct route and is passed
// over.
std::vector<std::string> gateway_interfaces(std::string_view table) {
  // Columns: Iface Destination Gateway Flags ...; the first line names them.
  constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
  std::vector<std::string> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  // Drops the heading row. An empty table makes this read fail, the loop then ends at once and the
  // result is empty.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags_text;
    if (!(fields >> name >> destination >> gateway >> flags_text)) continue;
    unsigned long flags = 0;
    try {
      // The flags column is hexadecimal without a prefix, hence base 16. stoul throws on text that
      // is not a number, and catching it costs that one row instead of the whole table.
      flags = std::stoul(flags_text, nullptr, 16);
    } catch (...) {
      continue;
    }
    if ((flags & kRouteUp) && (flags & kRouteGateway) && gateway != "00000000" &&
        std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(name);
  }
  return out;
}

// The name becomes part of a path, so a slash, "." or ".." is refused before anything is opened.
// The type alone is not enough: bridges and other virtual interfaces report Ethernet too, but have
// no "device" entry, which sysfs gives to interfaces backed by a device.
bool hardware_ethernet(const fs::path& class_net, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  const auto folder = class_net / name;
  std::ifstream type_file(folder / "type");
  int type = -1;
  if (!(type_file >> type) || type != ARPHRD_ETHER) return false;  // 802.11 adapters report Ethernet too
  // With an error code the lookup cannot throw on a filesystem error; such a failure counts as no
  // hardware.
  std::error_code ec;
  return fs::exists(folder / "device", ec);
}

// An adapter stays only if it passes both tests, and the order of those kept is unchanged. An
// empty or unreadable route table yields no gateways, so the result is then empty.
std::vector<AdapterAddress> keep_gateway_hardware(std::vector<AdapterAddress> all, const fs::path& class_net,
                                                  std::string_view route_table) {
  const auto gateways = gateway_interfaces(route_table);
  std::erase_if(all, [&](const AdapterAddress& a) {
    return std::find(gateways.begin(), gateways.end(), a.interface_name) == gateways.end() ||
           !hardware_ethernet(class_net, a.interface_name);
  });
  return all;
}

namespace {

std::string read_whole(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint8_t prefix_of(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 0;
  const std::uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return static_cast<std::uint8_t>(__builtin_popcount(m));
}

class SystemWakeNetwork final : public WakeNetwork {
 public:
  explicit SystemWakeNetwork(WakeNetworkPaths paths) : paths_(std::move(paths)) {}

  std::vector<AdapterAddress> list_adapters() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    // getifaddrs reports the hardware address and the IPv4 address of one adapter as separate
    // entries. The first pass collects the hardware addresses by name, so the second can join them
    // whatever the order of the list.
    std::map<std::string, Mac> macs;
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
      Mac mac;
      std::memcpy(mac.data(), ll->sll_addr, 6);
      macs[i->ifa_name] = mac;
    }
    std::vector<AdapterAddress> out;
    // An adapter with several IPv4 addresses gives one entry for each, all with the same hardware
    // address.
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      const auto mac = macs.find(i->ifa_name);
      if (mac == macs.end()) continue;
      AdapterAddress a;
      const auto addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      std::memcpy(a.ipv4.data(), &addr, 4);
      a.mac = mac->second;
      a.prefix_length = prefix_of(i->ifa_netmask);
      a.interface_name = i->ifa_name;
      out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return keep_gateway_hardware(std::move(out), paths_.class_net, read_whole(paths_.route_table));
  }

  // Returns nothing on success and the system's error text on failure. Success means that the
  // subnet broadcast was handed to the kernel, not that a computer woke.
  std::optional<std::string> send_magic_packet(const WakeTarget& target) override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    // The error number is passed in as an argument, so it is read before close can overwrite
    // errno.
    auto fail = [fd](int e) {
      ::close(fd);
      return std::optional<std::string>(std::strerror(e));
    };
    // Tied to the adapter, so that 255.255.255.255 leaves through it too.
    if (!target.interface_name.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, target.interface_name.c_str(),
                     static_cast<socklen_t>(target.interface_name.size())) != 0)
      return fail(errno);
    // The port stays 0, so the kernel picks a free one; the address fixes the packet's source to
    // the adapter's own.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr.s_addr, target.local.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(errno);
    // Without this option Linux refuses a send to a broadcast address with EACCES.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(errno);
    const auto packet = magic_packet(target.mac);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    std::memcpy(&to.sin_addr.s_addr, target.broadcast.data(), 4);
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return fail(errno);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return std::nullopt;
  }

 private:
  WakeNetworkPaths paths_;
};

}  // namespace

std::unique_ptr<WakeNetwork> make_system_wake_network(WakeNetworkPaths paths) {
  return std::make_unique<SystemWakeNetwork>(std::move(paths));
}

}  // namespace vq::agent
