/*
 * Answers signed requests to wake another machine on the local network by broadcasting a magic
 * packet. handle_wake() checks the signature, the addressed device, the age and the target subnet,
 * then records the request id and sends. RecentWakeIds stops a repeated request from being sent
 * twice, so an id has to be recorded before the first packet goes out.
 */
#include "vq-agent/wake.hpp"

#include <algorithm>

#include "vq-proto/constants.hpp"

namespace vq::agent {

// Six 0xFF bytes and then the address 16 times: 6 + 16 * 6 = 102. The last copy starts at offset
// 96.
std::array<std::uint8_t, 102> magic_packet(const Mac& mac) {
  std::array<std::uint8_t, 102> p;
  std::fill_n(p.begin(), 6, 0xFF);
  for (int i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + 6 * i);
  return p;
}

// The lowest bit of the first byte marks group addresses, so this rejects multicast and broadcast
// as well as all zeros.
bool individual_mac(const Mac& mac) {
  return (mac[0] & 1) == 0 && std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; });
}

bool usable_adapter(const AdapterAddress& a) {
  if (!individual_mac(a.mac)) return false;
  // A /31 or /32 has no broadcast address of its own.
  if (a.prefix_length < 8 || a.prefix_length > 30) return false;
  const auto& ip = a.ipv4;
  if (ip == Ipv4{0, 0, 0, 0} || ip == Ipv4{255, 255, 255, 255}) return false;
  // Leaves out loopback, link-local, and multicast and reserved ranges.
  if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) || ip[0] >= 224) return false;
  return true;
}

Ipv4 subnet_broadcast(const Ipv4& address, std::uint8_t prefix_length) {
  const std::uint32_t a = (std::uint32_t(address[0]) << 24) | (std::uint32_t(address[1]) << 16) |
                          (std::uint32_t(address[2]) << 8) | address[3];
  const std::uint32_t host = prefix_length >= 32 ? 0 : (0xFFFFFFFFu >> prefix_length);
  const std::uint32_t b = a | host;
  return {std::uint8_t(b >> 24), std::uint8_t(b >> 16), std::uint8_t(b >> 8), std::uint8_t(b)};
}

// The result points into the given vector and is valid only as long as that is.
const AdapterAddress* adapter_for_broadcast(const std::vector<AdapterAddress>& adapters, const Ipv4& broadcast) {
  for (const auto& a : adapters)
    if (usable_adapter(a) && subnet_broadcast(a.ipv4, a.prefix_length) == broadcast) return &a;
  return nullptr;
}

bool RecentWakeIds::contains(const std::string& id) const {
  return std::any_of(ids_.begin(), ids_.end(), [&](const RecentWake& w) { return w.id == id; });
}

void RecentWakeIds::add(std::string id, std::uint64_t issued_at) {
  // Holds 64 ids at most; the oldest makes room.
  if (ids_.size() >= 64) ids_.pop_front();
  ids_.push_back({std::move(id), issued_at});
  if (on_change) on_change(ids_);
}

void RecentWakeIds::restore(const std::vector<RecentWake>& kept, std::uint64_t now_ms) {
  for (const auto& w : kept) {
    // Comparing first keeps the unsigned subtraction from wrapping when issued_at lies ahead of
    // now. Expired and duplicate entries are skipped, and on_change is not called.
    if ((now_ms > w.issued_at && now_ms - w.issued_at > kWakeWindowMs) || contains(w.id)) continue;
    if (ids_.size() >= 64) ids_.pop_front();
    ids_.push_back(w);
  }
}

namespace {

ses::WakeStatus status(std::string id, ses::WakeState state) {
  ses::WakeStatus s;
  s.request_id = std::move(id);
  s.state = state;
  return s;
}

// Decodes the request only to name its id in the reply; without a readable id there is no reply.
std::optional<ses::WakeStatus> refused(const ses::SignedWake& wake) {
  auto decoded = ::vq::proto::decode_message<ses::WakeRequest>(wake.request);
  if (!decoded.ok() || decoded->request_id.empty()) return std::nullopt;
  return status(decoded->request_id, ses::WakeState::WAKE_STATE_REFUSED);
}

}  // namespace

std::optional<ses::WakeStatus> handle_wake(WakeContext& context, const ses::SignedWake& wake) {
  const std::uint64_t now = context.now_ms();
  const auto adapters = context.network.list_adapters();
  if (context.ceiling_set) return refused(wake);
  const auto* key = find_grant_key(context.keys, wake.key_id);
  if (key == nullptr || wake.signature.size() != 64) return refused(wake);
  // The signature covers the raw request bytes, so it is checked before any decoded field is acted
  // on.
  if (!signature_verifies(*key, context_message(constants::kDeviceWakeContext, wake.request), wake.signature))
    return refused(wake);
  auto decoded = ::vq::proto::decode_message<ses::WakeRequest>(wake.request);
  if (!decoded.ok()) return std::nullopt;
  const auto& request = *decoded;
  if (request.sender_device_id != context.device_id) return refused(wake);
  // Taken in both directions, so a sender's clock may run ahead or behind by up to the window.
  const std::uint64_t distance = request.issued_at > now ? request.issued_at - now : now - request.issued_at;
  if (distance > kWakeWindowMs) return refused(wake);
  if (request.mac.size() != 6 || request.broadcast.size() != 4) return refused(wake);
  Mac mac;
  std::copy(request.mac.begin(), request.mac.end(), mac.begin());
  Ipv4 broadcast;
  std::copy(request.broadcast.begin(), request.broadcast.end(), broadcast.begin());
  if (!individual_mac(mac)) return refused(wake);
  const auto* adapter = adapter_for_broadcast(adapters, broadcast);
  if (adapter == nullptr) return refused(wake);
  // A repeat gets no status at all, not a refusal.
  if (context.recent.contains(request.request_id)) return std::nullopt;

  context.recent.add(request.request_id, request.issued_at);
  const WakeTarget target{request.request_id, broadcast, adapter->ipv4, mac, adapter->interface_name};
  bool any = false;
  // Up to three sends, 100 ms apart; a stop during the pauses returns without a status.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      context.sleep(std::chrono::milliseconds(100));
      if (context.stopping && context.stopping()) return std::nullopt;
    }
    if (!context.network.send_magic_packet(target)) any = true;
  }
  return status(request.request_id, any ? ses::WakeState::WAKE_STATE_SENT : ses::WakeState::WAKE_STATE_FAILED);
}

}  // namespace vq::agent
