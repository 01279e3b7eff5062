// A burst of signed wake requests, then a signed policy update, handed to the device's online
// handling; the figure is how long the update waits from the moment the burst starts until it
// is applied. Two arms:
//   loop  each request served on the loop's own thread before the next message, as the online
//         run did when wakes had no thread of their own (the same handle_wake, real pauses);
//   run   the requests handed to OnlineRun as the service does now.
// The network is a stand-in whose sends succeed at once; the 100 ms pauses between a request's
// three packets are real. One JSON line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_keys.hpp"
#include "vq-agent/online_loop.hpp"
#include "vq-agent/wake.hpp"

namespace {

using namespace vq::agent;
using namespace vq::agent::testing;
using Clock = std::chrono::steady_clock;
namespace ses = vq::signal::ses;

class InstantNetwork final : public WakeNetwork {
 public:
  std::vector<AdapterAddress> list_adapters() override { return {{{192, 168, 1, 20}, {2, 0, 0, 0, 0, 1}, 24, "eth0"}}; }
  std::optional<std::string> send_magic_packet(const WakeTarget&) override {
    ++sends;
    return std::nullopt;
  }
  std::atomic<std::uint64_t> sends{0};
};

class Quiet final : public AgentLog {
 public:
  void online() override {}
  void offline(std::optional<std::uint16_t>) override {}
  void policy(const EffectivePolicy&) override {}
  void declined(const std::string&, const std::optional<EffectivePolicy>&, std::string_view) override {}
};

class NoInfo final : public DeviceInfoSource {
 public:
  DeviceInformation read_device_info() override { return {}; }
};

struct PolicyWatch final : SessionHost {
  int changes = 0;
  bool try_start(SessionStart) override { return false; }
  void policy_changed(const std::optional<EffectivePolicy>&) override { ++changes; }
};

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

ses::SignedWake wake(int i, std::uint64_t now) {
  ses::WakeRequest w;
  w.sender_device_id = "dev-1";
  w.request_id = "w" + std::to_string(i);
  w.mac = {0, 1, 2, 3, 4, 5};
  w.broadcast = {192, 168, 1, 255};
  w.issued_at = now;
  ses::SignedWake sw;
  sw.request = ::vq::proto::encode_message(w);
  sw.signature = signed_bytes(vq::constants::kDeviceWakeContext, sw.request);
  sw.key_id = "k1";
  return sw;
}

ses::SignedDevicePolicy policy(std::uint64_t issued_at) {
  ses::DevicePolicy p;
  p.device_id = "dev-1";
  p.allow_view = true;
  p.issued_at = issued_at;
  ses::SignedDevicePolicy s;
  s.policy = ::vq::proto::encode_message(p);
  s.signature = signed_bytes(vq::constants::kDevicePolicyContext, s.policy);
  s.key_id = "k1";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arm = argc > 1 ? argv[1] : "run";
  const int wakes = argc > 2 ? std::atoi(argv[2]) : 1000;
  if ((arm != "loop" && arm != "run") || wakes < 0) {
    std::fprintf(stderr, "usage: vq-wake-burst-bench [loop|run] [wakes]\n");
    return 2;
  }
  const auto now = wall_ms();
  std::vector<ses::SignedWake> burst;
  for (int i = 0; i < wakes; ++i) burst.push_back(wake(i, now));
  const auto update = policy(now);

  InstantNetwork network;
  RecentWakeIds recent;
  Quiet log;
  NoInfo info;
  PolicyWatch host;
  const auto keys = grant_keys();
  double waited_ms = 0;
  std::size_t served = 0;
  if (arm == "loop") {
    WakeContext context{recent, false, network, keys, "dev-1", wall_ms,
                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, {}};
    PolicyState state;
    PolicyContext pc;
    pc.device_id = "dev-1";
    pc.keys = keys;
    const auto start = Clock::now();
    for (const auto& w : burst) (void)handle_wake(context, w);
    if (!verify_signed_policy(state, pc, update)) return 1;
    waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  } else {
    AgentInputs in;
    in.keys = keys;
    in.log = &log;
    in.network = &network;
    in.info = &info;
    in.recent_wakes = &recent;
    in.sessions = &host;
    in.now_ms = wall_ms;
    OnlineRun run(in, "dev-1", 34, [](vq::signal::Payload) {}, [] {});
    const auto start = Clock::now();
    for (const auto& w : burst) (void)run.handle(vq::signal::device_event::SignedWake{w});
    ses::DeviceOnline online;
    online.policy = update;
    (void)run.handle(vq::signal::device_event::DeviceOnline{online});
    if (host.changes != 1) return 1;
    waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.settle_wakes();
  }
  served = network.sends / 3;
  std::printf("{\"arm\":\"%s\",\"wakes\":%d,\"policy_waited_ms\":%.3f,\"wakes_served\":%zu}\n", arm.c_str(), wakes,
              waited_ms, served);
  return 0;
}
