/*
 * Checks how ICE server URLs turn into STUN server addresses and relay specs, and how the threads
 * that resolve them deliver their results and end. The resolution tests pass in their own lookup,
 * so literals and names give fixed answers without a name server. A resolver thread reports over a
 * channel of driver inputs, the STUN list first and the relay list second. The last two tests
 * block a lookup on purpose and drop the owner meanwhile; they compare live_resolver_threads()
 * with exact counts, so a test must not leave a thread behind for the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "vq-transport/relay/ice_servers.hpp"

namespace vq::transport {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so `ip` must be a valid literal.
SocketAddr addr(const char* ip, std::uint16_t port) { return *SocketAddr::parse_ip(ip, port); }

// Resolves address literals only, as a resolver without network would.
HostLookup literal_lookup() {
  return [](const std::string& host) -> std::optional<std::array<std::uint8_t, 4>> {
    // Port 0 is a filler: only the four address bytes are returned.
    auto parsed = SocketAddr::parse_ip(host, 0);
    if (!parsed) return std::nullopt;
    return parsed->ip;
  };
}

TEST(IceServerUrls, ParseTable) {
  struct Case {
    const char* url;
    std::optional<TurnServerSpec> spec;
  };
  using T = RelayTransport;
  // Without a port, turn: gives 3478 and turns: 5349. The scheme is case-sensitive, the transport
  // value is not, and turns: with UDP is refused. A port must fit 16 bits, so 65536 fails, while 0
  // and a leading plus sign pass. User name and credential stay empty because the URL carries
  // neither.
  const Case cases[] = {
      {"turn:192.0.2.1:3479?transport=tcp", TurnServerSpec{"192.0.2.1", 3479, T::tcp, "", ""}},
      {"turn:192.0.2.1", TurnServerSpec{"192.0.2.1", 3478, T::udp, "", ""}},
      {"turn:192.0.2.1?transport=TCP", TurnServerSpec{"192.0.2.1", 3478, T::tcp, "", ""}},
      {"turn:192.0.2.1?foo=1&transport=udp", TurnServerSpec{"192.0.2.1", 3478, T::udp, "", ""}},
      {"turns:192.0.2.1", TurnServerSpec{"192.0.2.1", 5349, T::tls, "", ""}},
      {"turns:192.0.2.1?transport=udp", std::nullopt},
      {"turns:192.0.2.1?transport=tcp", TurnServerSpec{"192.0.2.1", 5349, T::tls, "", ""}},
      {"TURN:192.0.2.1", std::nullopt},
      {"stun:192.0.2.1", std::nullopt},
      {"turn://192.0.2.1", TurnServerSpec{"//192.0.2.1", 3478, T::udp, "", ""}},
      {"turn:[2001:db8::1]:3478", TurnServerSpec{"2001:db8::1", 3478, T::udp, "", ""}},
      {"turn:[2001:db8::1", std::nullopt},
      {"turn:[2001:db8::1]x", TurnServerSpec{"2001:db8::1", 3478, T::udp, "", ""}},
      {"turn:192.0.2.1:", std::nullopt},
      {"turn:192.0.2.1:65536", std::nullopt},
      {"turn:192.0.2.1:+80", TurnServerSpec{"192.0.2.1", 80, T::udp, "", ""}},
      {"turn:192.0.2.1:+", std::nullopt},
      {"turn:192.0.2.1:-1", std::nullopt},
      {"turn:192.0.2.1:0", TurnServerSpec{"192.0.2.1", 0, T::udp, "", ""}},
      {"turn::3478", std::nullopt},
      {"turn", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the URL in a failure, which would otherwise not tell which row broke.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_ice_server_url(c.url), c.spec);
  }
}

TEST(IceServerUrls, StunServersAndRelays) {
  // A turn: URL over UDP serves as STUN server and relay; over TCP only as relay.
  auto one = resolve_ice_servers({"stun:192.0.2.1", "turn:192.0.2.2?transport=tcp", "turn:192.0.2.3",
                                  "turns:192.0.2.4", "stuns:192.0.2.5", "turn:[2001:db8::1]:3478"},
                                 {TurnServerSpec{"192.0.2.2", 3478, RelayTransport::tcp, "u", "c"},
                                  TurnServerSpec{"192.0.2.3", 3478, RelayTransport::udp, "u", "c"},
                                  TurnServerSpec{"2001:db8::1", 3478, RelayTransport::udp, "u", "c"}},
                                 literal_lookup());
  // The TCP, turns: and stuns: entries add no STUN server.
  EXPECT_EQ(one.stun_servers, (std::vector<SocketAddr>{addr("192.0.2.1", 3478), addr("192.0.2.3", 3478)}));
  ASSERT_EQ(one.relays.size(), 2u);
  EXPECT_EQ(one.relays[0].server, addr("192.0.2.2", 3478));
  EXPECT_EQ(one.relays[0].transport, RelayTransport::tcp);
  EXPECT_EQ(one.relays[1].server, addr("192.0.2.3", 3478));

  // Sorted by address then port, without duplicates.
  auto stun = resolve_ice_servers({"stun:192.0.2.9", "stun:192.0.2.1:3478", "stun:192.0.2.1", "stun:192.0.2.1:19302"},
                                  {}, literal_lookup());
  EXPECT_EQ(stun.stun_servers, (std::vector<SocketAddr>{addr("192.0.2.1", 3478), addr("192.0.2.1", 19302),
                                                        addr("192.0.2.9", 3478)}));

  // The same address, port and transport twice: the first wins, credentials included.
  auto twice = resolve_ice_servers({}, {TurnServerSpec{"192.0.2.2", 3478, RelayTransport::udp, "first", "1"},
                                        TurnServerSpec{"192.0.2.2", 3478, RelayTransport::udp, "second", "2"},
                                        TurnServerSpec{"192.0.2.2", 3478, RelayTransport::tcp, "third", "3"}},
                                   literal_lookup());
  // Credentials are no part of the comparison, so "second" is dropped; "third" differs by
  // transport and stays.
  ASSERT_EQ(twice.relays.size(), 2u);
  EXPECT_EQ(twice.relays[0].username, "first");
  EXPECT_EQ(twice.relays[1].transport, RelayTransport::tcp);

  // Names go to the lookup; a name that does not resolve is left out.
  std::map<std::string, std::array<std::uint8_t, 4>> names = {{"turn.example", {198, 51, 100, 7}}};
  auto by_name = resolve_ice_servers({"turn:turn.example", "turn:nowhere.example"},
                                     {TurnServerSpec{"turn.example", 3478, RelayTransport::udp, "u", "c"},
                                      TurnServerSpec{"nowhere.example", 3478, RelayTransport::udp, "u", "c"}},
                                     [&](const std::string& host) -> std::optional<std::array<std::uint8_t, 4>> {
                                       auto it = names.find(host);
                                       if (it == names.end()) return std::nullopt;
                                       return it->second;
                                     });
  EXPECT_EQ(by_name.stun_servers, (std::vector<SocketAddr>{addr("198.51.100.7", 3478)}));
  ASSERT_EQ(by_name.relays.size(), 1u);
  // The relay keeps the name it was configured with beside the resolved address.
  EXPECT_EQ(by_name.relays[0].host, "turn.example");
}

TEST(IceServerUrls, ResolverThreadSendsBothListsEvenWhenEmpty) {
  {
    auto [sender, receiver] = unbounded_channel<DriverInput>();
    ResolverThreads resolvers;
    resolvers.spawn(sender, {}, literal_lookup());
    // With the test's own sender gone, the channel closes when the resolver is done; otherwise the
    // last recv() below would keep waiting.
    sender.reset();
    auto first = receiver.recv();
    ASSERT_TRUE(first.has_value());
    // std::get throws on another alternative, so this also checks that the STUN list comes first.
    EXPECT_TRUE(std::get<driver_input::StunServers>(*first).servers.empty());
    auto second = receiver.recv();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::get<driver_input::Relays>(*second).relays.empty());
    EXPECT_FALSE(receiver.recv().has_value());  // and then it ends
  }
  {
    auto [sender, receiver] = unbounded_channel<DriverInput>();
    // Both URLs share one pair of credentials, and each becomes a relay of its own.
    IceServer server{{"turn:127.0.0.1:3478", "turns:127.0.0.1"}, "user", "secret"};
    ResolverThreads resolvers;
    resolvers.spawn(sender, {server});  // literals: the system resolver is not asked
    sender.reset();
    auto stun = receiver.recv();
    ASSERT_TRUE(stun.has_value());
    // Only the turn: URL counts here, since it defaults to UDP.
    EXPECT_EQ(std::get<driver_input::StunServers>(*stun).servers, (std::vector<SocketAddr>{addr("127.0.0.1", 3478)}));
    auto relays = receiver.recv();
    ASSERT_TRUE(relays.has_value());
    const auto& list = std::get<driver_input::Relays>(*relays).relays;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].transport, RelayTransport::tls);
    EXPECT_EQ(list[1].server, addr("127.0.0.1", 5349));
    EXPECT_EQ(list[1].credential, "secret");
  }
}

// A lookup that tells when it has started and answers only once released, as
// a slow name server would.
struct HeldLookup {
  // Guards both flags, which the resolver thread and the test share.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  HostLookup lookup() {
    // Captures `this`, so the object must outlive any thread still inside the lookup.
    return [this](const std::string&) -> std::optional<std::array<std::uint8_t, 4>> {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      // Waiting gives up the mutex, which lets wait_entered() and release() take it meanwhile.
      changed.wait(lock, [&] { return released; });
      return std::array<std::uint8_t, 4>{127, 0, 0, 1};
    };
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    // The limit makes a thread that never starts fail the test instead of hanging it.
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Stays set, so a lookup that begins later returns without waiting.
    released = true;
    changed.notify_all();
  }
};

bool wait_no_resolver_threads() {
  // Polls for up to 1000 x 10 ms, about 10 s; the count read afterwards decides.
  for (int i = 0; i < 1000 && live_resolver_threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  return live_resolver_threads() == 0;
}

TEST(IceServerUrls, DroppingTheResolversWaitsForTheirThreads) {
  auto [sender, receiver] = unbounded_channel<DriverInput>();
  const IceServer server{{"turn:turn.example"}, "user", "secret"};
  HeldLookup held;
  // Optional, so that the drop happens at a chosen point rather than at the end of the scope.
  std::optional<ResolverThreads> resolvers;
  resolvers.emplace();
  resolvers->spawn(sender, {server}, held.lookup());
  ASSERT_TRUE(held.wait_entered());
  // Released from another thread while the owner is being dropped: the drop
  // waits for the lookup to come back and for the thread to end.
  std::thread releaser([&] {
    // Gives reset() below time to begin. Were the lookup released first, the resolver could send
    // its lists before being stopped, and the last check would fail.
    std::this_thread::sleep_for(50ms);
    held.release();
  });
  resolvers.reset();
  // Read without polling: the thread must be gone by the time the drop returns.
  EXPECT_EQ(live_resolver_threads(), 0u);
  releaser.join();
  sender.reset();
  EXPECT_FALSE(receiver.try_recv().has_value());  // a stopped resolver sends nothing
}

TEST(IceServerUrls, ALookupThatHangsDoesNotHoldTheDrop) {
  // Outside the block below, because the thread left behind uses it after its owner is gone.
  HeldLookup held;
  auto [sender, receiver] = unbounded_channel<DriverInput>();
  {
    ResolverThreads resolvers;
    resolvers.spawn(sender, {IceServer{{"stun:stun.example"}, "", ""}}, held.lookup());
    ASSERT_TRUE(held.wait_entered());
  }  // returns after the grace, with the thread still inside its lookup
  EXPECT_EQ(live_resolver_threads(), 1u);
  held.release();
  // The thread must end before `held` leaves the scope, as its lookup works on that object.
  EXPECT_TRUE(wait_no_resolver_threads());
}

}  // namespace
}  // namespace vq::transport
