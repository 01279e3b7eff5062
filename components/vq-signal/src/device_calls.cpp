/*
 * Carries out the device's HTTP calls: enrollment, ceiling update, deregistration and token
 * request. The enrollment and ceiling calls build a JSON body, post it and pass the reply to a
 * separate reader that maps the status to a result, which keeps that mapping free of network
 * access. A failure of the post itself is returned before a reader runs. The ceiling update is
 * signed with the device key, whereas enrollment sends the public key along with a token.
 */
#include "vq-signal/device_calls.hpp"

#include <chrono>
#include <cstring>

#include "vq-proto/constants.hpp"
#include "vq-signal/device_auth.hpp"

namespace vq::signal {

Json ceiling_json(const core::Ceiling& ceiling) {
  Json j = Json::object();
  j["allowControl"] = ceiling.allow_control;
  // This key is left out when false, unlike the other permissions, which are written with either
  // value.
  if (ceiling.allow_file_transfer) j["allowFileTransfer"] = true;
  j["allowSecureDesktop"] = ceiling.allow_secure_desktop;
  j["allowView"] = ceiling.allow_view;
  j["consentMode"] = std::string(core::consent_mode_name(ceiling.consent_mode));
  return j;
}

// Gives nullopt for a missing path, a value that is not a string, or a malformed pointer, whose
// parse error is caught below. Callers therefore need not check the shape of the body first.
std::optional<std::string> json_pointer_string(const Json& reply, std::string_view pointer) {
  try {
    const Json::json_pointer ptr{std::string(pointer)};
    if (!reply.contains(ptr)) return std::nullopt;
    const auto& v = reply.at(ptr);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 yields 0 instead of wrapping to a huge unsigned number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Result<EnrolledDevice, SignalError> read_enroll_reply(const ApiReply& reply) {
  switch (reply.status) {
    case 201: {
      auto id = json_pointer_string(reply.body, "/deviceId");
      // A 201 without a usable device id is treated as a protocol error, so an EnrolledDevice from
      // here has a non-empty id.
      if (!id || id->empty()) return err(SignalError::protocol(kUnexpectedEnrollResponse));
      EnrolledDevice out{std::move(*id), json_pointer_string(reply.body, "/organizationId")};
      // An empty organization id is treated like an absent one, so callers test only one case.
      if (out.organization_id && out.organization_id->empty()) out.organization_id.reset();
      return out;
    }
    case 400: return err(SignalError::invalid_code());
    case 403: return err(SignalError::forbidden());
    case 409:
      // 409 has two meanings, told apart by the "error" string. If that is missing or different,
      // the key is reported as already enrolled.
      if (json_pointer_string(reply.body, "/error") == std::optional<std::string>("device_limit"))
        return err(SignalError::protocol(kDeviceLimitReached));
      return err(SignalError::protocol(kKeyAlreadyEnrolled));
    case 429: return err(SignalError::rate_limited());
    default: return err(SignalError::http_status(reply.status));
  }
}

Result<EnrolledDevice, SignalError> run_enroll_device(std::string_view api_base_url, std::string_view token,
                                                      std::string_view name, std::string_view os,
                                                      const core::Ed25519PublicKey& public_key,
                                                      const std::optional<core::Ceiling>& ceiling) {
  Json body = Json::object();
  // Without a ceiling the key is absent from the body, not null.
  if (ceiling) body["ceiling"] = ceiling_json(*ceiling);
  body["name"] = std::string(name);
  body["os"] = std::string(os);
  body["publicKey"] = base64url_unpadded(public_key);
  body["token"] = std::string(token);
  auto reply = post_json(api_base_url, "/devices/enroll", body);
  if (!reply.ok()) return err(std::move(reply).error());
  return read_enroll_reply(*reply);
}

// Layout: context, a zero byte, then "id:time:ceiling:token" as text. The ceiling enters through
// format_ceiling(), not as the JSON sent in the body, so a change to that text format changes what
// is signed.
std::vector<std::uint8_t> ceiling_update_message(std::string_view device_id, std::uint64_t issued_at_ms,
                                                 const core::Ceiling& ceiling, std::string_view token) {
  const auto ctx = constants::kDeviceCeilingContext;
  const std::string tail = std::string(device_id) + ":" + std::to_string(issued_at_ms) + ":" +
                           core::format_ceiling(ceiling) + ":" + std::string(token);
  std::vector<std::uint8_t> m(ctx.size() + 1 + tail.size());
  std::memcpy(m.data(), ctx.data(), ctx.size());
  m[ctx.size()] = 0;
  std::memcpy(m.data() + ctx.size() + 1, tail.data(), tail.size());
  return m;
}

Result<void, SignalError> read_ceiling_update_reply(const ApiReply& reply) {
  switch (reply.status) {
    case 204: return {};
    // All three are reported as an invalid code. Unlike in deregistration, 404 is a failure here.
    case 400:
    case 404:
    case 409: return err(SignalError::invalid_code());
    case 403: return err(SignalError::forbidden());
    case 429: return err(SignalError::rate_limited());
    default: return err(SignalError::http_status(reply.status));
  }
}

Result<void, SignalError> run_ceiling_update(std::string_view api_base_url, std::string_view device_id,
                                             std::string_view token, const core::Ceiling& ceiling,
                                             const core::DeviceKey& key) {
  // Read once and used for both signature and body; a second reading could differ and break the
  // match. The ceiling, id and token in the body must likewise be the signed ones.
  const auto issued_at = unix_millis_now();
  const auto signature = sign_ed25519(key, ceiling_update_message(device_id, issued_at, ceiling, token));
  Json body = Json::object();
  body["ceiling"] = ceiling_json(ceiling);
  body["deviceId"] = std::string(device_id);
  body["issuedAt"] = issued_at;
  body["signature"] = base64url_unpadded(signature);
  body["token"] = std::string(token);
  auto reply = post_json(api_base_url, "/devices/ceiling", body);
  if (!reply.ok()) return err(std::move(reply).error());
  return read_ceiling_update_reply(*reply);
}

Result<void, SignalError> run_deregister(std::string_view api_base_url, std::string_view device_id,
                                         const core::DeviceKey& key) {
  return deregister_device(api_base_url, device_id, key);
}

// Hands back the reply with its status uninterpreted, so the caller must check it. An ok result
// means only that a reply arrived.
Result<ApiReply, SignalError> run_device_token(std::string_view api_base_url, std::string_view access_token) {
  return post_json(api_base_url, "/devices/own/token", Json::object(), access_token);
}

}  // namespace vq::signal
