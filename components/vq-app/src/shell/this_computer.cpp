/*
 * Decides whether this computer can be added to an organization or already has been, and converts
 * the data around that decision. Status and addability both start from one probe of the reach
 * folder, where the device file marks a computer as added and the JSON record supplies the details
 * to show. Server replies, offers and expiry times are checked member by member, and a required
 * member that is missing or of the wrong type gives no result instead of a partial one. No state
 * is held here: the facts about the running system come through the caller's probe, and the rest
 * lives on disk.
 */
#include "vq-app/shell/this_computer.hpp"

#include <algorithm>
#include <set>

#include "vq-core/device_file.hpp"
#include "vq-core/state_file.hpp"
#include "vq-proto/constants.hpp"

namespace vq::app::shell {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// ---- errors ----------------------------------------------------------------------------

ThisComputerError error_from_code(std::string_view code) { return ThisComputerError{std::string(code), 0, {}, {}, {}, {}}; }

// Errors built by error_from_code carry status 0. Optional members are left out when unset, not
// written as null.
ojson this_computer_error_json(const ThisComputerError& e) {
  ojson out{{"status", e.status}, {"error", e.code}};
  if (e.reason) out["reason"] = *e.reason;
  if (e.feature) out["feature"] = *e.feature;
  if (e.available_at) out["availableAt"] = *e.available_at;
  if (e.retry_after) out["retryAfter"] = *e.retry_after;
  return out;
}

namespace {

// A missing member, a null and a value of another type all give the same empty result, so callers
// cannot tell them apart.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Works for any body, even one that is not an object: the code then becomes "unknown_error" and
// the optional members stay empty, while the HTTP status is still kept.
ThisComputerError error_from_reply(std::uint16_t status, const nlohmann::json& body) {
  ThisComputerError e;
  e.code = text_member(body, "error").value_or("unknown_error");
  e.status = status;
  e.reason = text_member(body, "reason");
  e.feature = text_member(body, "feature");
  e.available_at = text_member(body, "availableAt");
  if (body.is_object()) {
    const auto it = body.find("retryAfter");
    // The JSON library holds parsed non-negative integers as unsigned, but a value built in code
    // from a signed integer needs the second branch. Negative numbers, fractions and strings are
    // ignored.
    if (it != body.end() && it->is_number_unsigned()) {
      e.retry_after = it->get<std::uint64_t>();
    } else if (it != body.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      e.retry_after = std::uint64_t(it->get<std::int64_t>());
    }
  }
  return e;
}

// ---- the reach folder ------------------------------------------------------------------

std::optional<fs::path> reach_dir(const EnvRead& env) {
  // An empty or relative XDG_DATA_HOME counts as unset, and the folder under HOME is used instead.
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute())
    return fs::path(*data) / "velmarquin" / "reach";
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local/share/velmarquin/reach";
  return std::nullopt;
}

std::optional<fs::path> reach_dir() {
  return reach_dir([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::optional<ReachRecord> parse_reach_record(std::string_view text) {
  // A member given twice makes the file unreadable, which the parser would let pass.
  std::set<std::string> seen;
  bool twice = false;
  // Keys of the outermost object arrive at depth 1, so equal names inside nested objects do not
  // count. {"pending":true,"pending":false} sets the flag on its second key. Returning true keeps
  // the element in the parsed value.
  nlohmann::json::parser_callback_t once = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& key) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(key.get<std::string>()).second)
      twice = true;
    return true;
  };
  // With exceptions turned off by the last argument, a syntax error gives a discarded value, which
  // the next line tests.
  const auto value = nlohmann::json::parse(text, once, false);
  if (twice || value.is_discarded() || !value.is_object()) return std::nullopt;
  ReachRecord r;
  const auto name = value.find("organizationName");
  const auto pending = value.find("pending");
  if (name == value.end() || !name->is_string() || pending == value.end() || !pending->is_boolean())
    return std::nullopt;
  r.organization_name = name->get<std::string>();
  r.pending = pending->get<bool>();
  // Both members are optional: absent or null leaves the slot empty, but any other type refuses
  // the whole record.
  for (auto [member, slot] : {std::pair{"personalEmail", &r.personal_email}, std::pair{"organizationId", &r.organization_id}}) {
    const auto it = value.find(member);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return r;
}

std::optional<ReachRecord> read_reach_record(const fs::path& folder) {
  auto text = core::read_state_file(folder / kReachRecordName);
  if (!text.ok()) return std::nullopt;
  return parse_reach_record(text.value());
}

// A missing personalEmail is written as null and a missing organizationId is left out.
// parse_reach_record reads both forms back as empty, so the two functions must change together.
std::string reach_record_text(const ReachRecord& r) {
  ojson out{{"organizationName", r.organization_name},
            {"personalEmail", r.personal_email ? ojson(*r.personal_email) : ojson(nullptr)},
            {"pending", r.pending}};
  if (r.organization_id) out["organizationId"] = *r.organization_id;
  return out.dump();
}

bool write_reach_record(const ReachRecord& record, const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error here, so a record can be written again.
  fs::create_directories(folder, ec);
  if (ec) return false;
  return core::write_file_atomic(folder / kReachRecordName, reach_record_text(record)).ok();
}

// ---- startup states --------------------------------------------------------------------

std::string_view startup_state_word(StartupState state) noexcept {
  // There is no default label, so a value outside the enumerators also leaves the switch and reads
  // as "unknown".
  switch (state) {
    case StartupState::enabled: return "enabled";
    case StartupState::disabled_by_user: return "disabled_by_user";
    case StartupState::disabled_by_policy: return "disabled_by_policy";
    case StartupState::enabled_by_policy: return "enabled_by_policy";
    case StartupState::unknown: break;
  }
  return "unknown";
}

// ---- status ------------------------------------------------------------------------------

bool device_file_present(const fs::path& folder) {
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link under this name does not count
  // as a device file. Errors, such as a missing folder, give false instead of an exception.
  return fs::is_regular_file(fs::symlink_status(folder / core::kDeviceFileName, ec));
}

namespace {

// When `unavailable` is empty, the API address given to the probe and `folder` both hold values.
// The callers rely on this when they dereference them.
struct Probed {
  std::optional<std::string> unavailable;
  std::optional<fs::path> folder;
  std::optional<ReachRecord> record;
};

Probed probe_folder(const ThisComputerProbe& p, const std::optional<std::string>& api_url) {
  Probed out;
  out.folder = p.reach_dir();
  // The first reason wins: an unpackaged app reports "not_packaged" even when it has no address or
  // folder either.
  if (!p.is_packaged()) {
    out.unavailable = "not_packaged";
  } else if (!api_url || !out.folder) {
    out.unavailable = "not_configured";
  }
  // The device file alone decides whether there is a record. If the record file is missing or
  // unreadable, an empty one stands in, so the computer still counts as added.
  if (out.folder && device_file_present(*out.folder))
    out.record = read_reach_record(*out.folder).value_or(ReachRecord{});
  return out;
}

std::optional<std::string> organization_of(const std::optional<ReachRecord>& record) {
  return record ? record->organization_id : std::nullopt;
}

}  // namespace

// The first matching state wins: unavailable, service, added, none. A serving service therefore
// hides an added computer, and the running and startup checks are made only for the added state.
ojson this_computer_status(const ThisComputerProbe& p, const std::optional<std::string>& api_url) {
  const auto probed = probe_folder(p, api_url);
  // The order of the operands matters: the address may be empty unless the probe found the
  // computer available.
  const bool serving = !probed.unavailable && p.serving(*api_url, organization_of(probed.record));
  ojson out{{"state", "none"}, {"unavailable", nullptr}, {"added", nullptr}};
  if (probed.unavailable) {
    out["state"] = "unavailable";
    out["unavailable"] = *probed.unavailable;
  } else if (serving) {
    out["state"] = "service";
  } else if (probed.record) {
    const auto& r = *probed.record;
    out["state"] = "added";
    out["added"] = ojson{{"organizationName", r.organization_name},
                         {"personalEmail", r.personal_email ? ojson(*r.personal_email) : ojson(nullptr)},
                         {"pending", r.pending},
                         {"running", api_url && p.reach_running(*api_url)},
                         {"startup", startup_state_word(p.startup_state())}};
  }
  return out;
}

// Uses the same order of checks as the status, so the error names the first obstacle. The result
// describes this moment only, which is why preparing and adding each call it anew.
std::variant<AddableComputer, ThisComputerError> this_computer_state(const ThisComputerProbe& p,
                                                                    const std::optional<std::string>& api_url) {
  const auto probed = probe_folder(p, api_url);
  if (probed.unavailable) return error_from_code(*probed.unavailable);
  if (p.serving(*api_url, organization_of(probed.record))) return error_from_code("service_installed");
  // The disk is looked at again here, so a device file that appeared since the probe still counts.
  if (device_file_present(*probed.folder)) return error_from_code("already_added");
  return AddableComputer{*api_url, *probed.folder};
}

// ---- the offer -----------------------------------------------------------------------------

std::optional<OfferPolicy> parse_offer_policy(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto mode = text_member(v, "consentMode");
  if (!mode) return std::nullopt;
  const auto ordinal = core::parse_consent_mode(*mode);
  // The ordinal is checked before the cast below, so only 0, 1 and 2 can become a ConsentMode.
  if (ordinal > 2) return std::nullopt;
  OfferPolicy p;
  p.consent_mode = core::ConsentMode(ordinal);
  // All three permissions must be present as booleans. A missing one refuses the policy and is not
  // read as false.
  for (auto [name, slot] : {std::pair{"allowView", &p.allow_view}, std::pair{"allowControl", &p.allow_control},
                            std::pair{"allowFileTransfer", &p.allow_file_transfer}}) {
    const auto it = v.find(name);
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    *slot = it->get<bool>();
  }
  return p;
}

ojson offer_policy_json(const OfferPolicy& p) {
  return ojson{{"consentMode", core::consent_mode_name(p.consent_mode)},
               {"allowView", p.allow_view},
               {"allowControl", p.allow_control},
               {"allowFileTransfer", p.allow_file_transfer}};
}

std::optional<OfferDetails> parse_offer_details(const nlohmann::json& body) {
  OfferDetails d;
  auto name = text_member(body, "organizationName");
  auto level = text_member(body, "verificationLevel");
  auto email = text_member(body, "email");
  auto expires = text_member(body, "expiresAt");
  // text_member finds nothing in a body that is not an object, so the member tests on the body run
  // only when it is one.
  if (!name || !level || !email || !expires || !body.contains("policy")) return std::nullopt;
  auto policy = parse_offer_policy(body.at("policy"));
  if (!policy) return std::nullopt;
  if (const auto it = body.find("personalEmail"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    d.personal_email = it->get<std::string>();
  }
  d.organization_name = std::move(*name);
  d.verification_level = std::move(*level);
  d.email = std::move(*email);
  d.policy = *policy;
  d.expires_at = std::move(*expires);
  return d;
}

ojson offer_details_json(const OfferDetails& d) {
  return ojson{{"organizationName", d.organization_name},
               {"verificationLevel", d.verification_level},
               {"email", d.email},
               {"personalEmail", d.personal_email ? ojson(*d.personal_email) : ojson(nullptr)},
               {"policy", offer_policy_json(d.policy)},
               {"expiresAt", d.expires_at}};
}

// Checks the form only: the prefix, then exactly 43 characters of the URL-safe base64 alphabet.
// The size is compared first, so the iterator arithmetic below stays in range.
bool is_device_token_form(std::string_view token) noexcept {
  const auto prefix = constants::kEnrollmentTokenPrefix;
  if (token.size() != prefix.size() + 43 || !token.starts_with(prefix)) return false;
  return std::all_of(token.begin() + prefix.size(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

namespace {

// A decimal integer of one or more digits (no sign, no blanks).
std::optional<std::uint64_t> decimal(std::string_view s) {
  // Eighteen digits at most keep the value below 10^18, so the sum cannot overflow 64 bits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

// Splits at every separator into exactly `n` parts.
std::optional<std::vector<std::string_view>> split_exact(std::string_view s, char sep, std::size_t n) {
  // Neighbouring separators give an empty part: "2024--01" splits into three parts, and decimal
  // then refuses the empty one.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  if (parts.size() != n) return std::nullopt;
  return parts;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar (years counted from March).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: -1 belongs
  // to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = unsigned(y - era * 400);
  // Day of the counted year from 0: March 1 gives 2 / 5 + 0 = 0, and January 1 gives (153 * 10 +
  // 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the counted year is 1969, so era is 4, yoe
  // 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + std::int64_t(doe) - 719468;
}

}  // namespace

// Gives milliseconds since 1970 in UTC; a time without the final "Z" is refused, offsets included.
// "1970-01-02T00:00:01.5Z" gives 86,400,000 + 1,000 + 500 = 86,401,500.
std::optional<std::uint64_t> parse_expires_at(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = split_exact(text.substr(0, t), '-', 3);
  if (!date) return std::nullopt;
  auto time = text.substr(t + 1);
  std::string_view fraction;
  bool has_fraction = false;
  if (const auto dot = time.find('.'); dot != std::string_view::npos) {
    fraction = time.substr(dot + 1);
    time = time.substr(0, dot);
    has_fraction = true;
  }
  const auto hms = split_exact(time, ':', 3);
  if (!hms) return std::nullopt;
  const auto y = decimal((*date)[0]), mo = decimal((*date)[1]), d = decimal((*date)[2]);
  const auto h = decimal((*hms)[0]), mi = decimal((*hms)[1]), s = decimal((*hms)[2]);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Second 60 is let through for leap seconds and runs on into the next minute, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  if (*y > 9999) return std::nullopt;  // four-digit years only: a larger one overflows the milliseconds
  std::uint64_t ms = 0;
  if (has_fraction) {
    // Cuts or pads the fraction to milliseconds: "5" becomes "500", "123456" becomes "123", and an
    // empty fraction becomes "000".
    std::string three(fraction.substr(0, 3));
    three.resize(3, '0');
    const auto f = decimal(three);
    if (!f) return std::nullopt;
    ms = *f;
  }
  const std::int64_t days = days_from_civil(std::int64_t(*y), unsigned(*mo), unsigned(*d));
  const std::int64_t total = days * 86'400'000 + std::int64_t(*h) * 3'600'000 + std::int64_t(*mi) * 60'000 +
                             std::int64_t(*s) * 1'000 + std::int64_t(ms);
  // Times before 1970 are refused, because the unsigned result could not hold them.
  if (total < 0) return std::nullopt;
  return std::uint64_t(total);
}

// Two clocks limit an offer: the wall clock against its expiry, and the steady clock against its
// age. The shorter remainder counts, so setting the wall clock back cannot stretch an offer past
// kOfferLifetime.
std::chrono::milliseconds offer_time_left(std::uint64_t expires_at_ms, std::uint64_t now_ms,
                                          std::chrono::steady_clock::duration since_fetched) {
  using std::chrono::milliseconds;
  // Compared before subtracting, since an unsigned difference would wrap to a huge time once the
  // offer has expired.
  const milliseconds by_expiry{expires_at_ms > now_ms ? std::int64_t(expires_at_ms - now_ms) : 0};
  const auto since = std::chrono::duration_cast<milliseconds>(since_fetched);
  const milliseconds by_age = since < kOfferLifetime ? milliseconds(kOfferLifetime) - since : milliseconds(0);
  return std::min(by_expiry, by_age);
}

bool ceiling_within_policy(const OfferPolicy& c, const OfferPolicy& p) {
  // Control and file transfer each require viewing, whatever the policy allows.
  if ((c.allow_control || c.allow_file_transfer) && !c.allow_view) return false;
  if ((c.allow_view && !p.allow_view) || (c.allow_control && !p.allow_control) ||
      (c.allow_file_transfer && !p.allow_file_transfer))
    return false;
  // Modes are compared by ordinal, and the ceiling may not go below the policy: with a policy of
  // 1, a ceiling of 1 or 2 passes and 0 does not.
  return std::uint8_t(c.consent_mode) >= std::uint8_t(p.consent_mode);
}

// The reply's id comes first, and an empty one counts as missing. Otherwise the part of the owner
// after the first slash is used: "u1/o1" gives "o1", and an owner without a slash gives nothing.
std::optional<std::string> record_organization_id(const std::optional<std::string>& reply_organization_id,
                                                  std::string_view owner) {
  if (reply_organization_id && !reply_organization_id->empty()) return reply_organization_id;
  const auto slash = owner.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(owner.substr(slash + 1));
}

}  // namespace vq::app::shell
