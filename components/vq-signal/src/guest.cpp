/*
 * Creates a guest session and redeems a join code, each with one POST whose reply is copied field
 * by field into a result struct. Fields are looked up by JSON pointer, which also reaches nested
 * ones such as the organization's name. A missing text field fails the whole call, while a missing
 * lifetime falls back to a default. The HTTP status is judged before the body is read, so an error
 * reply needs no particular body.
 */
#include "vq-signal/guest.hpp"

#include "http_client.hpp"
#include "vq-signal/endpoint.hpp"

namespace vq::signal {
namespace {

// A malformed pointer or a bad array index makes the JSON library throw; both become nullptr, the
// same as a missing value. The result points into reply and must not outlive it.
const Json* at_pointer(const Json& reply, std::string_view pointer) {
  try {
    const Json::json_pointer p{std::string(pointer)};
    return reply.contains(p) ? &reply.at(p) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::string> text_at(const Json& reply, std::string_view pointer) {
  const Json* v = at_pointer(reply, pointer);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative whole JSON number; anything else counts as missing.
std::uint64_t unsigned_at(const Json& reply, std::string_view pointer, std::uint64_t fallback) {
  const Json* v = at_pointer(reply, pointer);
  if (v == nullptr || !v->is_number_unsigned()) return fallback;
  return v->get<std::uint64_t>();
}

// The code stays text, so leading zeros survive: "0012345678" passes, while "12345678" and "001
// 234 567" do not.
bool ten_digits(const std::string& code) {
  if (code.size() != 10) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Absent and non-text values give the same protocol error, whose text speaks of the redeem reply,
// so this helper suits only that reply.
Result<std::string, SignalError> json_required_text(const Json& reply, std::string_view pointer) {
  auto text = text_at(reply, pointer);
  if (!text) return err(SignalError::protocol(protocol_text::unexpected_redeem_response));
  return std::move(*text);
}

Result<GuestSession, SignalError> create_guest_session(std::string_view api_base_url) {
  auto reply = post_json(api_base_url, "/guest/sessions", Json::object());
  if (!reply.ok()) return err(std::move(reply).error());
  switch (reply->status) {
    case 201: break;
    case 429: return err(SignalError::rate_limited());
    case 503: return err(SignalError::unavailable());
    default: return err(SignalError::http_status(reply->status));
  }
  const Json& body = reply->body;
  const auto bad_reply = SignalError::protocol(protocol_text::unexpected_guest_session_response);
  GuestSession out;
  auto code = text_at(body, "/code");
  if (!code) return err(bad_reply);
  // A code that is present but not ten digits gets its own error text, apart from the one for a
  // missing field.
  if (!ten_digits(*code)) return err(SignalError::protocol(protocol_text::unexpected_guest_code));
  out.code = std::move(*code);
  // Pairs each pointer with the field it fills. The first missing text returns at once, and the
  // half-filled result is discarded with it.
  for (auto [pointer, field] : {std::pair{"/sessionId", &out.session_id},
                                std::pair{"/participantId", &out.participant_id},
                                std::pair{"/token", &out.token}}) {
    auto text = text_at(body, pointer);
    if (!text) return err(bad_reply);
    *field = std::move(*text);
  }
  // A missing or unusable lifetime does not fail the call: the session's reads as 0 and the code's
  // as 600.
  out.expires_in = unsigned_at(body, "/expiresIn", 0);
  out.code_expires_in = unsigned_at(body, "/codeExpiresIn", 600);
  return out;
}

Result<RedeemedSession, SignalError> redeem_code(std::string_view api_base_url, std::string_view code) {
  VQ_TRY(check_endpoint_url(api_base_url));
  Json request = Json::object();
  request["code"] = std::string(code);
  auto text = detail::serialize_body(request);
  if (!text.ok()) return err(std::move(text).error());
  // Uses post_raw because post_json turns a body that is not JSON into null, which would then look
  // like a missing field. Here the two cases stay apart.
  auto raw = detail::post_raw(api_base_url, "/join/redeem", *text, std::nullopt);
  if (!raw.ok()) return err(std::move(raw).error());
  switch (raw->status) {
    case 200: break;
    case 400: return err(SignalError::invalid_code());
    case 429: return err(SignalError::rate_limited());
    default: return err(SignalError::http_status(raw->status));
  }
  // With exceptions off, a failed parse returns a discarded value, which the next line must catch
  // before any lookup.
  const Json body = Json::parse(raw->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return err(SignalError::transport("reply body is not JSON"));

  RedeemedSession out;
  auto session_id = text_at(body, "/sessionId");
  if (!session_id) return err(SignalError::protocol(protocol_text::unexpected_redeem_response));
  out.session_id = std::move(*session_id);
  auto participant = json_required_text(body, "/participantId");
  if (!participant.ok()) return err(std::move(participant).error());
  out.participant_id = std::move(*participant);
  auto token = json_required_text(body, "/token");
  if (!token.ok()) return err(std::move(token).error());
  out.token = std::move(*token);
  out.expires_in = unsigned_at(body, "/expiresIn", 0);
  for (auto [pointer, field] : {std::pair{"/organization/name", &out.organization_name},
                                std::pair{"/organization/verificationLevel", &out.verification_level},
                                std::pair{"/technician/displayName", &out.technician_display_name}}) {
    auto value = json_required_text(body, pointer);
    if (!value.ok()) return err(std::move(value).error());
    *field = std::move(*value);
  }
  // Branding is optional; without it out.branding keeps its default and the redeem still succeeds.
  if (const Json* branding = at_pointer(body, "/organization/branding")) out.branding = parse_branding(*branding);
  return out;
}

}  // namespace vq::signal
