// This computer: a signed-in technician adds the computer the app runs on, for the current
// user, to their organization; a per-user reach agent keeps it reachable. What the commands
// share: the reach folder and its record, the startup states, the error value, the offer and
// the status probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vq-core/ceiling.hpp"

namespace vq::app::shell {

// ---- errors ----------------------------------------------------------------------------

struct ThisComputerError {
  std::string code;
  std::uint16_t status = 0;  // 0: no HTTP exchange produced it
  std::optional<std::string> reason, feature, available_at;
  std::optional<std::uint64_t> retry_after;
  bool operator==(const ThisComputerError&) const = default;
};
ThisComputerError error_from_code(std::string_view code);
// {"status", "error", and the details that are present}.
nlohmann::ordered_json this_computer_error_json(const ThisComputerError& error);
// An API error reply as the error value (the codes and reasons pass through).
ThisComputerError error_from_reply(std::uint16_t status, const nlohmann::json& body);

// ---- the reach folder ------------------------------------------------------------------

inline constexpr std::string_view kReachRecordName = "reach.json";
inline constexpr std::string_view kReachCeilingName = "ceiling";

// "$XDG_DATA_HOME/velmarquin/reach" (else "$HOME/.local/share/velmarquin/reach"); nothing
// when neither variable is set. `env` reads one variable.
using EnvRead = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::filesystem::path> reach_dir(const EnvRead& env);
std::optional<std::filesystem::path> reach_dir();

// True when the folder's "device" is a regular file (not followed through a link).
bool device_file_present(const std::filesystem::path& folder);

struct ReachRecord {
  std::string organization_name;
  std::optional<std::string> personal_email;
  bool pending = false;
  std::optional<std::string> organization_id;
  bool operator==(const ReachRecord&) const = default;
};
// Nothing when the text is not exactly one such object.
std::optional<ReachRecord> parse_reach_record(std::string_view text);
std::optional<ReachRecord> read_reach_record(const std::filesystem::path& folder);
std::string reach_record_text(const ReachRecord& record);
// Creates the folder and writes "reach.json" atomically (flushed before it replaces the old one).
bool write_reach_record(const ReachRecord& record, const std::filesystem::path& folder);

// ---- startup states --------------------------------------------------------------------

enum class StartupState : std::uint8_t {
  enabled = 0,
  disabled_by_user = 1,
  disabled_by_policy = 2,
  enabled_by_policy = 3,
  unknown = 4,
};
std::string_view startup_state_word(StartupState state) noexcept;

// ---- status ------------------------------------------------------------------------------

// What the status probe looks at; every member is set by the app (or a test).
struct ThisComputerProbe {
  std::function<bool()> is_packaged;
  std::function<std::optional<std::filesystem::path>()> reach_dir;
  // The service's serving value matches this server and (when given) organization.
  std::function<bool(std::string_view api_url, const std::optional<std::string>& organization_id)> serving;
  std::function<bool(std::string_view api_url)> reach_running;
  std::function<StartupState()> startup_state;
};

// {state, unavailable, added}, exactly these members in this order.
nlohmann::ordered_json this_computer_status(const ThisComputerProbe& probe, const std::optional<std::string>& api_url);

// Why a computer cannot be added now ("not_packaged", "not_configured", "service_installed",
// "already_added"), or the reach folder.
struct AddableComputer {
  std::string api_url;
  std::filesystem::path reach_dir;
};
std::variant<AddableComputer, ThisComputerError> this_computer_state(const ThisComputerProbe& probe,
                                                                    const std::optional<std::string>& api_url);

// ---- the offer -----------------------------------------------------------------------------

struct OfferPolicy {
  core::ConsentMode consent_mode = core::ConsentMode::always_ask;
  bool allow_view = false, allow_control = false, allow_file_transfer = false;
  bool operator==(const OfferPolicy&) const = default;
};
// The four members, all required; nothing when one is missing, of the wrong type or an unknown mode.
std::optional<OfferPolicy> parse_offer_policy(const nlohmann::json& value);
nlohmann::ordered_json offer_policy_json(const OfferPolicy& policy);

struct OfferDetails {
  std::string organization_name, verification_level, email;
  std::optional<std::string> personal_email;
  OfferPolicy policy;
  std::string expires_at;
};
std::optional<OfferDetails> parse_offer_details(const nlohmann::json& body);
nlohmann::ordered_json offer_details_json(const OfferDetails& details);

struct ThisComputerOffer {
  std::string device_token;
  OfferDetails details;
  std::uint64_t expires_at_ms = 0;
  std::string owner;  // "<user id>/<organization id>"
  std::chrono::steady_clock::time_point fetched_at;
};

// The prefix and 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_device_token_form(std::string_view token) noexcept;
// "YYYY-MM-DDTHH:MM:SS[.fff...]Z" as milliseconds since 1970.
std::optional<std::uint64_t> parse_expires_at(std::string_view text);
inline constexpr std::chrono::minutes kOfferLifetime{15};
std::chrono::milliseconds offer_time_left(std::uint64_t expires_at_ms, std::uint64_t now_ms,
                                          std::chrono::steady_clock::duration since_fetched);

// The chosen ceiling asks no less and allows no more than the policy.
bool ceiling_within_policy(const OfferPolicy& chosen, const OfferPolicy& policy);
// The organization id the record keeps: the reply's, else the part after the owner's first "/".
std::optional<std::string> record_organization_id(const std::optional<std::string>& reply_organization_id,
                                                  std::string_view owner);

}  // namespace vq::app::shell
