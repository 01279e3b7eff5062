/*
 * Sends JSON POST requests that preview an enrollment token, start a device link and poll that
 * link, and turns the replies into typed results. The small readers at the top treat an absent
 * field and a field of the wrong JSON type alike, so a caller collects its fields first and tests
 * them together. read_enroll_preview serves two replies: the preview itself and the approved
 * answer to a poll. Nothing is remembered between calls: the caller keeps the device code from
 * start_device_link, hands it to each poll_device_link_once and decides when to poll again.
 */
#include "vq-signal/device_link.hpp"

#include "http_client.hpp"

namespace vq::signal {
namespace {

// The result points into reply and is good only while reply lives unchanged. A body that was not
// JSON arrives here as null, not as an object, so each lookup in it gives nullptr.
const Json* member(const Json& reply, const char* name) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(name);
  return it == reply.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& reply, const char* name) {
  const Json* v = member(reply, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json& reply, const char* name) {
  const Json* v = member(reply, name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The parser stores whole numbers from 0 up as unsigned, so 5 is accepted, while -5, 5.0 and "5"
// count as missing.
std::optional<std::uint64_t> count_member(const Json& reply, const char* name) {
  const Json* v = member(reply, name);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// At most 254 bytes, an "@", and printable ASCII without blanks.
bool usable_email(const std::string& email) {
  if (email.empty() || email.size() > 254 || email.find('@') == std::string::npos) return false;
  // Read as unsigned char, the bytes of non-ASCII UTF-8 text are 128 or more and fail the upper
  // bound whether or not plain char is signed.
  for (unsigned char c : email)
    if (c < '!' || c > '~') return false;
  return true;
}

}  // namespace

// Five fields are required and their absence rejects the reply. The remaining ones have a
// fallback, so a reply without them still gives a preview.
std::optional<EnrollPreview> read_enroll_preview(const Json& reply) {
  auto mode_text = text_member(reply, "consentMode");
  auto view = bool_member(reply, "allowView");
  auto name = text_member(reply, "organizationName");
  auto level = text_member(reply, "verificationLevel");
  auto control = bool_member(reply, "allowControl");
  if (!mode_text || !view || !name || !level || !control) return std::nullopt;
  const auto mode = vq::core::parse_consent_mode(*mode_text);
  // This has to come before the cast below, since 255 stands for a text that gave no mode and must
  // not end up in the enum.
  if (mode == 255) return std::nullopt;
  EnrollPreview out;
  out.organization_name = std::move(*name);
  out.verification_level = std::move(*level);
  out.offer.consent_mode = static_cast<vq::core::ConsentMode>(mode);
  out.offer.allow_view = *view;
  // Viewing is the base of the other permissions: allowView false with allowControl true gives an
  // offer with allow_control false. The next two permissions follow the same rule.
  out.offer.allow_control = *view && *control;
  // An absent or non-boolean flag counts as not allowed and does not reject the reply.
  out.offer.allow_secure_desktop = *view && bool_member(reply, "allowSecureDesktop").value_or(false);
  out.offer.allow_file_transfer = *view && bool_member(reply, "allowFileTransfer").value_or(false);
  // An absent kind is an empty optional, which differs from "invite", so the result is then false.
  out.is_invite = text_member(reply, "kind") == std::optional<std::string>("invite");
  // An address that fails usable_email is dropped without a word and the preview stays valid.
  if (auto email = text_member(reply, "personalEmail"); email && usable_email(*email)) out.personal_email = *email;
  return out;
}

Result<std::optional<EnrollPreview>, SignalError> preview_enrollment(std::string_view api_base_url,
                                                                     std::string_view token) {
  Json body = Json::object();
  body["token"] = std::string(token);
  auto reply = post_json(api_base_url, "/devices/enroll/preview", body);
  if (!reply.ok()) return err(std::move(reply).error());
  switch (reply->status) {
    case 200: break;
    // A 404 is a successful call with an empty optional, which lets the caller tell a token the
    // server does not find from a request that failed.
    case 404: return std::optional<EnrollPreview>{};
    case 429: return err(SignalError::rate_limited());
    default: return err(SignalError::http_status(reply->status));
  }
  auto preview = read_enroll_preview(reply->body);
  if (!preview) return err(SignalError::protocol(kUnexpectedPreviewResponse));
  return std::optional<EnrollPreview>(std::move(*preview));
}

Result<LinkStart, SignalError> start_device_link(std::string_view api_base_url, std::string_view name,
                                                 std::string_view os) {
  Json body = Json::object();
  body["name"] = std::string(name);
  body["os"] = std::string(os);
  auto reply = post_json(api_base_url, "/devices/link", body);
  if (!reply.ok()) return err(std::move(reply).error());
  if (reply->status == 429) return err(SignalError::rate_limited());
  // Only 201 starts a link; even a 200 is reported as an unexpected status.
  if (reply->status != 201) return err(SignalError::http_status(reply->status));
  const Json& r = reply->body;
  LinkStart out;
  auto device_code = text_member(r, "deviceCode");
  auto user_code = text_member(r, "userCode");
  auto uri = text_member(r, "verificationUri");
  auto uri_complete = text_member(r, "verificationUriComplete");
  auto expires_in = count_member(r, "expiresIn");
  auto interval = count_member(r, "interval");
  // A missing field fails the whole start, but the values are not range-checked: an interval of 0
  // passes.
  if (!device_code || !user_code || !uri || !uri_complete || !expires_in || !interval)
    return err(SignalError::protocol(kUnexpectedLinkResponse));
  out.device_code = std::move(*device_code);
  out.user_code = std::move(*user_code);
  out.verification_uri = std::move(*uri);
  out.verification_uri_complete = std::move(*uri_complete);
  out.expires_in = *expires_in;
  out.interval = *interval;
  return out;
}

// Makes one poll without waiting before or after it. Expired, pending, declined and approved are
// results; errors are left for failed requests and unusable replies.
Result<LinkPoll, SignalError> poll_device_link_once(std::string_view api_base_url, std::string_view device_code) {
  Json body = Json::object();
  body["deviceCode"] = std::string(device_code);
  // Each poll connects afresh within 3 s over IPv4; a transport failure is tried once more over
  // IPv6 at once, and when that fails too the first attempt's error stands.
  using Family = detail::Connection::Family;
  constexpr std::chrono::milliseconds kConnectLimit{3000};
  auto reply = detail::post_json_over(api_base_url, "/devices/link/poll", body, std::nullopt,
                                      {Family::ipv4, kConnectLimit});
  // A reply with any HTTP status is ok() here, so a 429 or 500 over IPv4 is not repeated over
  // IPv6.
  if (!reply.ok() && reply.error().code() == SignalErrorCode::transport) {
    auto again = detail::post_json_over(api_base_url, "/devices/link/poll", body, std::nullopt,
                                        {Family::ipv6, kConnectLimit});
    if (again.ok()) reply = std::move(again);
  }
  if (!reply.ok()) return err(std::move(reply).error());
  // A 404 means the device code is no longer known, which ends the link as expired and is not an
  // error.
  if (reply->status == 404) return LinkPoll{LinkExpired{}};
  if (reply->status == 429) return err(SignalError::rate_limited());
  if (reply->status != 200) return err(SignalError::http_status(reply->status));
  const Json& r = reply->body;
  const auto status = text_member(r, "status");
  if (status == std::optional<std::string>("pending")) return LinkPoll{LinkPending{}};
  if (status == std::optional<std::string>("declined")) return LinkPoll{LinkDeclined{}};
  // The approved reply carries the preview fields at its top level beside token and approvedBy. If
  // one of the required ones is missing, control falls through to the protocol error below, as it
  // does for an unknown status.
  if (status == std::optional<std::string>("approved")) {
    auto token = text_member(r, "token");
    auto by = text_member(r, "approvedBy");
    auto preview = read_enroll_preview(r);
    if (token && by && preview) return LinkPoll{LinkApproved{std::move(*token), std::move(*preview), std::move(*by)}};
  }
  return err(SignalError::protocol(kUnexpectedPollResponse));
}

}  // namespace vq::signal
