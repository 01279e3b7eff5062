/*
 * Builds the byte strings a device signs and sends the signed request that deregisters it. Each
 * message starts with its own context string and a zero byte, so a signature made for one purpose
 * does not fit the other. deregister_device() takes the time, signs the message, encodes the
 * signature as base64url and turns the HTTP status into a result.
 */
#include "vq-signal/device_auth.hpp"

#include <chrono>
#include <cstring>

#include "vq-proto/constants.hpp"
#include "vq-signal/api.hpp"

namespace vq::signal {

// Layout: context, one zero byte, challenge, device id. The verifier has to rebuild exactly these
// bytes.
std::vector<std::uint8_t> device_auth_message(std::span<const std::uint8_t> challenge,
                                              std::string_view device_id) {
  const auto ctx = constants::kDeviceAuthContext;
  std::vector<std::uint8_t> m(ctx.size() + 1 + challenge.size() + device_id.size());
  auto* p = m.data();
  std::memcpy(p, ctx.data(), ctx.size());
  p += ctx.size();
  *p++ = 0;
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!challenge.empty()) std::memcpy(p, challenge.data(), challenge.size());
  p += challenge.size();
  if (!device_id.empty()) std::memcpy(p, device_id.data(), device_id.size());
  return m;
}

core::Ed25519Signature sign_ed25519(const DeviceKey& key, std::span<const std::uint8_t> message) {
  return key.sign(message);
}

std::vector<std::uint8_t> deregister_message(std::string_view device_id, std::uint64_t issued_at_ms) {
  const auto ctx = constants::kDeviceDeregisterContext;
  // The time is written in decimal: id "dev1" at 1000 gives "dev1:1000".
  const std::string tail = std::string(device_id) + ":" + std::to_string(issued_at_ms);
  std::vector<std::uint8_t> m(ctx.size() + 1 + tail.size());
  std::memcpy(m.data(), ctx.data(), ctx.size());
  m[ctx.size()] = 0;
  std::memcpy(m.data() + ctx.size() + 1, tail.data(), tail.size());
  return m;
}

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact length without padding: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
  }
  // One or two leftover bytes are placed at the top of the 24-bit group. A single 0x4D becomes
  // 0x4D0000 and yields "TQ"; where padding would follow, nothing is written.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

Result<void, SignalError> deregister_device(std::string_view api_base_url, std::string_view device_id,
                                            const DeviceKey& key) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::uint64_t issued_at = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  const auto signature = sign_ed25519(key, deregister_message(device_id, issued_at));

  Json body = Json::object();
  body["deviceId"] = std::string(device_id);
  // Must be the same value that was signed, or the signature will not match the body.
  body["issuedAt"] = issued_at;
  body["signature"] = base64url_unpadded(signature);
  auto reply = post_json(api_base_url, "/devices/deregister", body);
  if (!reply.ok()) return err(std::move(reply).error());
  switch (reply->status) {
    // 404 also counts as success: a device the server does not know needs no removal.
    case 204:
    case 404: return {};
    case 403: return err(SignalError::forbidden());
    case 429: return err(SignalError::rate_limited());
    default: return err(SignalError::http_status(reply->status));
  }
}

}  // namespace vq::signal
