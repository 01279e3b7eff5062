// Wake requests: the magic packet, the adapter that serves a broadcast address, and the checks
// and answers of a signed request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "test_keys.hpp"
#include "vq-agent/wake.hpp"
#include "vq-agent/wake_server.hpp"

namespace vq::agent {
namespace {

using namespace testing;

TEST(Wake, MagicPacketBytes) {
  const Mac mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const auto p = magic_packet(mac);
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + 6 * r + i], mac[i]);
}

TEST(Wake, AdapterChoice) {
  const Mac mac{0x02, 0, 0, 0, 0, 1};
  const AdapterAddress a24{{192, 168, 1, 20}, mac, 24, "eth0"};
  EXPECT_EQ(subnet_broadcast(a24.ipv4, 24), (Ipv4{192, 168, 1, 255}));
  EXPECT_EQ(subnet_broadcast({10, 1, 2, 3}, 8), (Ipv4{10, 255, 255, 255}));
  const struct {
    AdapterAddress adapter;
    bool usable;
  } cases[] = {
      {a24, true},
      {{{192, 168, 1, 20}, mac, 31, ""}, false},
      {{{192, 168, 1, 20}, mac, 7, ""}, false},
      {{{192, 168, 1, 20}, mac, 32, ""}, false},
      {{{169, 254, 3, 4}, mac, 16, ""}, false},
      {{{127, 0, 0, 1}, mac, 8, ""}, false},
      {{{224, 0, 0, 1}, mac, 8, ""}, false},
      {{{0, 0, 0, 0}, mac, 8, ""}, false},
      {{{192, 168, 1, 20}, {0x01, 0, 0x5E, 0, 0, 1}, 24, ""}, false},
      {{{192, 168, 1, 20}, {0, 0, 0, 0, 0, 0}, 24, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_adapter(c.adapter), c.usable) << int(c.adapter.prefix_length);
  const AdapterAddress other{{10, 0, 0, 5}, mac, 24, "eth1"};
  const AdapterAddress second{{192, 168, 1, 30}, mac, 24, "eth2"};
  const std::vector<AdapterAddress> list{other, a24, second};
  ASSERT_NE(adapter_for_broadcast(list, {192, 168, 1, 255}), nullptr);
  EXPECT_EQ(adapter_for_broadcast(list, {192, 168, 1, 255})->interface_name, "eth0");
  EXPECT_EQ(adapter_for_broadcast(list, {192, 168, 2, 255}), nullptr);
}

class FakeNetwork final : public WakeNetwork {
 public:
  std::vector<AdapterAddress> adapters{{{192, 168, 1, 20}, {2, 0, 0, 0, 0, 1}, 24, "eth0"}};
  std::vector<WakeTarget> sent;
  int failures = 0;
  std::vector<AdapterAddress> list_adapters() override { return adapters; }
  std::optional<std::string> send_magic_packet(const WakeTarget& t) override {
    sent.push_back(t);
    if (failures > 0) {
      --failures;
      return std::string("unreachable");
    }
    return std::nullopt;
  }
};

constexpr std::uint64_t kNow = 1'700'000'000'000;

ses::WakeRequest request(std::string id = "w1") {
  ses::WakeRequest r;
  r.sender_device_id = "dev-1";
  r.request_id = std::move(id);
  r.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  r.broadcast = {192, 168, 1, 255};
  r.issued_at = kNow;
  return r;
}

ses::SignedWake sign(const ses::WakeRequest& r, std::string key = "k1", std::uint8_t fill = 1) {
  ses::SignedWake w;
  w.request = ::vq::proto::encode_message(r);
  w.signature = signed_bytes(constants::kDeviceWakeContext, w.request, fill);
  w.key_id = std::move(key);
  return w;
}

struct Fixture {
  RecentWakeIds recent;
  FakeNetwork network;
  GrantKeys keys = grant_keys();
  std::vector<std::chrono::milliseconds> slept;
  WakeContext context{recent, false, network, keys, "dev-1", [] { return kNow; },
                      [this](std::chrono::milliseconds d) { slept.push_back(d); }, {}};
};

TEST(Wake, ServedOnceFromTheMatchingAdapterThreeTimes) {
  Fixture f;
  const auto wake = sign(request());
  auto answer = handle_wake(f.context, wake);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, "w1");
  EXPECT_EQ(answer->state.value, static_cast<int>(ses::WakeState::WAKE_STATE_SENT));
  ASSERT_EQ(f.network.sent.size(), 3u);
  EXPECT_EQ(f.network.sent[0].local, (Ipv4{192, 168, 1, 20}));
  EXPECT_EQ(f.network.sent[0].interface_name, "eth0");
  EXPECT_EQ(f.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(100)}));
  // The same request again (as after a reconnect): no packet, no answer.
  EXPECT_FALSE(handle_wake(f.context, wake));
  EXPECT_EQ(f.network.sent.size(), 3u);
}

TEST(Wake, RefusalTable) {
  auto with = [](auto change) {
    auto r = request();
    change(r);
    return r;
  };
  ses::SignedWake flipped = sign(request());
  flipped.signature[10] ^= 1;
  ses::SignedWake short_sig = sign(request());
  short_sig.signature.pop_back();
  const struct {
    const char* what;
    ses::SignedWake wake;
  } cases[] = {
      {"unknown key", sign(request(), "k9")},
      {"signature changed", flipped},
      {"63-byte signature", short_sig},
      {"another device", sign(with([](auto& r) { r.sender_device_id = "dev-2"; }))},
      {"61 s old", sign(with([](auto& r) { r.issued_at = kNow - 61000; }))},
      {"5-byte mac", sign(with([](auto& r) { r.mac.pop_back(); }))},
      {"group mac", sign(with([](auto& r) { r.mac = {0x01, 0, 0x5E, 0, 0, 1}; }))},
      {"zero mac", sign(with([](auto& r) { r.mac = {0, 0, 0, 0, 0, 0}; }))},
      {"no adapter for the broadcast", sign(with([](auto& r) { r.broadcast = {10, 0, 0, 255}; }))},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto answer = handle_wake(f.context, c.wake);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->state.value, static_cast<int>(ses::WakeState::WAKE_STATE_REFUSED)) << c.what;
    EXPECT_TRUE(f.network.sent.empty()) << c.what;
  }
  Fixture ceiling;
  ceiling.context.ceiling_set = true;
  EXPECT_EQ(handle_wake(ceiling.context, sign(request()))->state.value,
            static_cast<int>(ses::WakeState::WAKE_STATE_REFUSED));
  Fixture garbage;
  ses::SignedWake undecodable;
  undecodable.request = {0xFF, 0xFF};
  undecodable.key_id = "k1";
  EXPECT_FALSE(handle_wake(garbage.context, undecodable));
  Fixture future;
  EXPECT_EQ(handle_wake(future.context, sign(with([](auto& r) { r.issued_at = kNow + 59000; })))->state.value,
            static_cast<int>(ses::WakeState::WAKE_STATE_SENT));
}

TEST(Wake, FailedSendsAndTheRecentIdLimit) {
  Fixture f;
  f.network.failures = 3;
  EXPECT_EQ(handle_wake(f.context, sign(request()))->state.value, static_cast<int>(ses::WakeState::WAKE_STATE_FAILED));
  Fixture g;
  g.network.failures = 2;
  EXPECT_EQ(handle_wake(g.context, sign(request()))->state.value, static_cast<int>(ses::WakeState::WAKE_STATE_SENT));

  Fixture h;
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(handle_wake(h.context, sign(request("id" + std::to_string(i)))));
  EXPECT_EQ(h.recent.size(), 64u);
  EXPECT_TRUE(handle_wake(h.context, sign(request("id0"))));   // pushed out, served again
  EXPECT_FALSE(handle_wake(h.context, sign(request("id64"))));  // still remembered
}

// Only Ethernet or 802.11 hardware with a gateway serves wakes: bridges, veths and other
// interfaces the system made up (a container's network) and adapters without a gateway do not.
TEST(Wake, AdaptersOfHardwareWithAGateway) {
  namespace fs = std::filesystem;
  const fs::path net = fs::path(::testing::TempDir()) / "wake-class-net";
  fs::remove_all(net);
  auto make = [&](const std::string& name, const std::string& type, bool device) {
    fs::create_directories(net / name);
    std::ofstream(net / name / "type") << type << "\n";
    if (device) fs::create_directory(net / name / "device");
  };
  make("eth0", "1", true);
  make("wlan0", "1", true);
  make("eth1", "1", true);        // hardware, but no gateway through it
  make("br-lan", "1", false);     // a bridge: made up, even with a gateway
  make("veth1", "1", false);      // a container's end
  make("tun0", "65534", true);    // not Ethernet
  const std::string routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth1\t000A0A0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00001010\t01001010\t0003\t0\t0\t600\t0000FFFF\t0\t0\t0\n"
      "br-lan\t00000000\t01011FAC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "veth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t0100080A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t01000A0A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";  // not up
  EXPECT_EQ(gateway_interfaces(routes), (std::vector<std::string>{"eth0", "wlan0", "br-lan", "veth1", "tun0"}));
  const Mac mac{2, 0, 0, 0, 0, 1};
  std::vector<AdapterAddress> all;
  for (const char* name : {"veth1", "eth0", "br-lan", "eth1", "tun0", "wlan0", "gone", "..", "a/b"})
    all.push_back({{192, 168, 1, 20}, mac, 24, name});
  std::vector<std::string> kept;
  for (const auto& a : keep_gateway_hardware(all, net, routes)) kept.push_back(a.interface_name);
  EXPECT_EQ(kept, (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_TRUE(keep_gateway_hardware(all, net, "").empty());
  fs::remove_all(net);
}

// Served ids are kept, with when they were issued, across a restart for as long as a replay of
// them would still lie within the window.
TEST(Wake, RecentIdsKeptAcrossARestartForTheirWindow) {
  Fixture f;
  std::vector<std::vector<RecentWake>> changes;
  f.recent.on_change = [&](const std::deque<RecentWake>& ids) { changes.emplace_back(ids.begin(), ids.end()); };
  ASSERT_TRUE(handle_wake(f.context, sign(request("w1"))));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (std::vector<RecentWake>{{"w1", kNow}}));

  // The service restarts 59 s later: the kept id is still refused a second serving.
  RecentWakeIds restarted;
  restarted.restore({{"w1", kNow}, {"old", kNow - 61'000}, {"w1", kNow}}, kNow + 59'000);
  EXPECT_EQ(restarted.size(), 1u);
  FakeNetwork network;
  GrantKeys keys = grant_keys();
  WakeContext later{restarted, false, network, keys, "dev-1", [] { return kNow + 59'000; }, [](auto) {}, {}};
  EXPECT_FALSE(handle_wake(later, sign(request("w1"))));
  EXPECT_TRUE(network.sent.empty());
  // After the window the id is forgotten, and the request is refused as too old anyway.
  RecentWakeIds much_later;
  much_later.restore({{"w1", kNow}}, kNow + 61'000);
  EXPECT_EQ(much_later.size(), 0u);
}

// A network whose sends wait until the test lets them go.
class HeldNetwork final : public WakeNetwork {
 public:
  std::vector<AdapterAddress> list_adapters() override { return {{{192, 168, 1, 20}, {2, 0, 0, 0, 0, 1}, 24, "eth0"}}; }
  std::optional<std::string> send_magic_packet(const WakeTarget&) override {
    std::unique_lock lock(mu);
    ++sends;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::nullopt;
  }
  void wait_for_sends(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sends >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void hold() {
    std::lock_guard lock(mu);
    released = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  int sends = 0;
  bool released = false;
};

TEST(WakeServer, AFewWaitTheRestAreDroppedAndAStopEndsAtOnce) {
  RecentWakeIds recent;
  HeldNetwork network;
  GrantKeys keys = grant_keys();
  std::mutex mu;
  std::vector<std::string> answered;
  {
    WakeServer server(WakeContext{recent, false, network, keys, "dev-1", [] { return kNow; }, {}, {}},
                      [&](ses::WakeStatus s) {
                        std::lock_guard lock(mu);
                        answered.push_back(s.request_id);
                      },
                      2);
    EXPECT_TRUE(server.post(sign(request("w0"))));
    network.wait_for_sends(1);  // w0 is being served
    EXPECT_TRUE(server.post(sign(request("w1"))));
    EXPECT_TRUE(server.post(sign(request("w2"))));
    EXPECT_FALSE(server.post(sign(request("w3"))));
    EXPECT_FALSE(server.post(sign(request("w4"))));
    EXPECT_EQ(server.dropped(), 2u);
    network.release();
    server.wait_idle();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(answered, (std::vector<std::string>{"w0", "w1", "w2"}));
    }
    EXPECT_EQ(network.sends, 9);
    // A request in its pauses when the server ends: no further packet, no answer.
    network.hold();
    EXPECT_TRUE(server.post(sign(request("w5"))));
    EXPECT_TRUE(server.post(sign(request("w6"))));
    network.wait_for_sends(10);
    server.stop();
    network.release();
    EXPECT_FALSE(server.post(sign(request("w7"))));
  }
  EXPECT_EQ(network.sends, 10);
  EXPECT_EQ(answered.size(), 3u);
}

}  // namespace
}  // namespace vq::agent
