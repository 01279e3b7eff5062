// Wake requests: the magic packet, the adapter that serves a broadcast address, and the checks
// and answers of a signed request.
#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vq-agent/wake.hpp"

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
                      [this](std::chrono::milliseconds d) { slept.push_back(d); }};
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

}  // namespace
}  // namespace vq::agent
