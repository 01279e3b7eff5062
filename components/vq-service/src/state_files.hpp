// The service's state files, each a small text file directly in the data folder:
// "enroll.token", "raise", "device", "organization", "ceiling", "policy.seen", "last-no",
// "leaving", "wakes.recent". A missing file is never an error; a damaged one fails safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vq-core/ceiling.hpp"
#include "vq-core/device_file.hpp"
#include "vq-core/printable_text.hpp"
#include "vq-core/result.hpp"
#include "vq-agent/policy.hpp"
#include "vq-agent/wake.hpp"
#include "vq-proto/constants.hpp"

namespace vq::service {

namespace fs = std::filesystem;

struct StateError {
  enum class Kind { invalid_input, invalid_data, io } kind = Kind::io;
  std::error_code os_error;
  std::string text;  // the fixed text of invalid input or data
  std::string describe() const { return text.empty() ? os_error.message() : text; }
};

// 47 bytes: the token prefix and 43 characters of the URL-safe base64 alphabet.
bool is_enrollment_token(std::string_view text) noexcept;
// 1 to 64 bytes of UTF-8 without C0 or C1 controls or DEL.
bool is_printable_text(std::string_view text) noexcept;

Result<void, StateError> write_enroll_token(const fs::path& folder, std::string_view token);
Result<void, StateError> remove_enroll_token(const fs::path& folder);

Result<void, StateError> write_invitation(const fs::path& folder, std::string_view token, std::string_view ceiling_text);
// Nothing when "raise" is missing; invalid data "a damaged invitation" when it is not two lines
// whose first is a token.
Result<std::optional<std::pair<std::string, std::string>>, StateError> read_invitation(const fs::path& folder);
Result<void, StateError> remove_invitation(const fs::path& folder);

Result<void, StateError> write_ceiling_file(const fs::path& folder, std::string_view text);
Result<std::optional<std::string>, StateError> read_ceiling_file(const fs::path& folder);
// The ceiling to enroll with: nothing when "ceiling" is missing; a damaged or unreadable file
// counts as the fallback ("always_ask", nothing allowed), never as a reason to wait.
std::optional<vq::core::Ceiling> enrollment_ceiling(const fs::path& folder);

Result<void, StateError> write_organization_file(const fs::path& folder, std::string_view id);

// Deletes "device", "policy.seen", "policy.applied", "last-no", "ceiling", "leaving", "raise",
// "organization" in
// this order, stopping at the first failure other than a missing file.
Result<void, StateError> remove_device_state(const fs::path& folder);
Result<void, StateError> mark_leaving_in_data_folder(const fs::path& folder);

// "device" present as a regular file.
bool device_file_present(const fs::path& folder);

// What "device" holds, read with the service's key: a device; none; one that can never be used
// (damaged, its key lost, or not a file at all: a link or a folder), which counts as none and
// may be replaced by a new enrollment; or one that cannot be read for now (kept, with the error).
enum class DeviceFileState { usable, absent, unusable, unreadable };
struct DeviceFileRead {
  DeviceFileState state = DeviceFileState::absent;
  std::optional<vq::core::DeviceIdentity> device;
  std::error_code error;  // unreadable: why
};
DeviceFileRead read_device_state(const fs::path& folder, const vq::core::DataProtector& protector);
// Takes away an unusable "device" entry (whatever it is) before a new enrollment writes its own.
Result<void, StateError> remove_unusable_device(const fs::path& folder);

// An error of a state file that waiting does not mend (the entry is a link or a folder, or
// access is refused): the service stops instead of trying again.
bool lasting_state_error(const std::error_code& ec);

// Where the computer's enrollment stands: joined (a device it can sign in as), waiting (a token
// the service has not used yet), refused (the server refused the last token: "enroll.refused"),
// damaged (a device file that can never be used again), none (no token was ever given, or the
// computer left its organization), unreadable (a device the service cannot read now: its device
// file or key closed to it, though root at a shell may read them). Without a protector a device
// file counts as joined as it is.
enum class EnrollmentOutcome { joined, waiting, refused, damaged, none, unreadable };
EnrollmentOutcome enrollment_outcome(const fs::path& folder, const vq::core::DataProtector* protector = nullptr);
// Why the service (which reads by the permission bits alone) cannot read the device file or the
// key beside it in its data folder; none when it can.
std::optional<std::string> unreadable_by_service(const fs::path& folder, const fs::path& key_file);
// The server refused the token: the record --wait-enrolled reports; a new token takes it back.
Result<void, StateError> note_enrollment_refused(const fs::path& folder, std::string_view why);

using vq::core::keep_printable_text;

// The agent's handle on "policy.seen", "ceiling" and "last-no"; failures are absorbed.
class StateFiles {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since 1970-01-01 UTC
  StateFiles(fs::path folder, Clock now_ms);

  std::uint64_t policy_seen() const;
  void note_policy_seen(std::uint64_t value) const;
  // When "policy.seen" was recorded, by this computer's clock (the file's modification time,
  // which note_policy_seen sets to the clock's instant); none when there is no such file.
  std::optional<std::uint64_t> policy_seen_recorded_at() const;
  // The policy in force when it was last accepted ("policy.applied": the consent mode's number
  // and seven 0/1 permissions); none when missing or damaged.
  std::optional<vq::agent::EffectivePolicy> policy_applied() const;
  void note_policy_applied(const vq::agent::EffectivePolicy& policy) const;
  // Nothing when "ceiling" is missing; the fallback ("always_ask", nothing allowed) when it
  // cannot be read or does not parse.
  std::optional<vq::core::Ceiling> stored_ceiling() const;
  // A damaged or unreadable record counts as a refusal made now and is rewritten so.
  std::optional<std::uint64_t> last_no() const;
  bool note_last_no(std::uint64_t value) const;
  // The wake requests served lately ("wakes.recent": one "issued_at hex-id" a line); a damaged
  // line is skipped.
  std::vector<vq::agent::RecentWake> recent_wakes() const;
  void note_recent_wakes(const std::deque<vq::agent::RecentWake>& wakes) const;

 private:
  fs::path folder_;
  Clock now_ms_;
};

// The decimal value of "policy.seen" or "last-no": optional "+", digits, fitting 64 bits.
std::optional<std::uint64_t> parse_decimal_value(std::string_view text);

}  // namespace vq::service
