/*
 * Keeps the service's lasting state as small text files in one data folder, and judges what it
 * finds there on the next read. The free functions carry enrollment: the token, the invitation,
 * the ceiling, the refusal note and the state of the device file, which enrollment_outcome sums
 * up. StateFiles carries what the agent must remember between runs, such as the newest policy
 * time, the applied policy, the last refusal and the recent wakes. Text is read through read_text,
 * which keeps a missing file apart from a failed read and from bytes that are not UTF-8, because
 * callers treat the three differently.
 */
#include "state_files.hpp"

#include <cerrno>
#include <chrono>

#include <sys/stat.h>

#include "small_text.hpp"
#include "vq-agent/policy.hpp"
#include "vq-core/state_file.hpp"

namespace vq::service {
namespace {

constexpr std::string_view kEnrollToken = "enroll.token";
constexpr std::string_view kEnrollRefused = "enroll.refused";
constexpr std::string_view kRaise = "raise";
constexpr std::string_view kCeiling = "ceiling";
constexpr std::string_view kOrganization = "organization";
constexpr std::string_view kPolicySeen = "policy.seen";
constexpr std::string_view kPolicyApplied = "policy.applied";
constexpr std::string_view kLastNo = "last-no";
constexpr std::string_view kRecentWakes = "wakes.recent";

StateError invalid_input(std::string_view text) { return {StateError::Kind::invalid_input, {}, std::string(text)}; }
StateError invalid_data(std::string_view text) { return {StateError::Kind::invalid_data, {}, std::string(text)}; }
StateError io(std::error_code ec) { return {StateError::Kind::io, ec, {}}; }

Result<void, StateError> write(const fs::path& file, std::string_view text) {
  auto w = vq::core::write_file_atomic(file, text);
  if (!w.ok()) return err(io(w.error()));
  return {};
}

// A file that is already gone counts as removed, so a removal that stopped half way can be run
// again.
Result<void, StateError> remove_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(io(ec));
  return {};
}

bool missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A decoded UTF-8 text, or nothing when the bytes are not UTF-8.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte or
    // 0xF8 and above gives 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses longer forms than needed, values past U+10FFFF and surrogates. C0 80, for example,
    // decodes to 0 in two bytes, and 0 is below 0x80.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// Reads a state file as UTF-8 text; nothing when it does not exist.
Result<std::optional<std::string>, StateError> read_text(const fs::path& file) {
  auto r = vq::core::read_state_file(file);
  if (!r.ok()) {
    if (missing(r.error())) return std::optional<std::string>{};
    return err(io(r.error()));
  }
  if (!valid_utf8(*r)) return err(invalid_data("not UTF-8 text"));
  return std::optional<std::string>(std::move(*r));
}

// Lines end at a line feed (a carriage return before it dropped); a final line feed starts
// no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, so the text must outlive them. "a\r\nb\n" gives "a" and
  // "b"; empty lines in between are kept, and empty text gives no line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

bool is_enrollment_token(std::string_view text) noexcept {
  const auto prefix = vq::constants::kEnrollmentTokenPrefix;
  // The length covers the whole token, prefix included, and is exact: a token with a line feed
  // after it is refused.
  if (text.size() != vq::constants::kEnrollmentTokenLength || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_printable_text(std::string_view text) noexcept {
  // The limit is 64 bytes, not characters. The text passes only when what keep_printable_text
  // keeps is as long as the input.
  if (text.empty() || text.size() > 64 || !valid_utf8(text)) return false;
  std::string kept;
  keep_printable_text(kept, text);
  return kept.size() == text.size();
}

Result<void, StateError> write_enroll_token(const fs::path& folder, std::string_view token) {
  if (!is_enrollment_token(token)) return err(invalid_input("not an enrollment token"));
  // The note of an earlier refusal goes first; otherwise it would show again as the outcome once
  // this token is removed. If it cannot be removed, no token is written.
  VQ_TRY(remove_file(folder / kEnrollRefused));
  return write(folder / kEnrollToken, token);
}

Result<void, StateError> remove_enroll_token(const fs::path& folder) { return remove_file(folder / kEnrollToken); }

Result<void, StateError> write_invitation(const fs::path& folder, std::string_view token, std::string_view ceiling_text) {
  if (!is_enrollment_token(token) || !is_printable_text(ceiling_text)) return err(invalid_input("not an invitation"));
  std::string text(token);
  text += '\n';
  text += ceiling_text;
  return write(folder / kRaise, text);
}

Result<std::optional<std::pair<std::string, std::string>>, StateError> read_invitation(const fs::path& folder) {
  auto text = read_text(folder / kRaise);
  if (!text.ok()) return err(std::move(text).error());
  if (!*text) return std::optional<std::pair<std::string, std::string>>{};
  const auto lines = split_lines(**text);
  // A line feed after the ceiling is accepted, since it starts no third line. Only the token is
  // checked here; the ceiling text is returned trimmed, for the caller to parse.
  if (lines.size() != 2 || !is_enrollment_token(lines[0])) return err(invalid_data("a damaged invitation"));
  return std::optional(std::pair{std::string(lines[0]), std::string(trim_white(lines[1]))});
}

Result<void, StateError> remove_invitation(const fs::path& folder) { return remove_file(folder / kRaise); }

Result<void, StateError> write_ceiling_file(const fs::path& folder, std::string_view text) {
  if (!is_printable_text(text)) return err(invalid_input("not a ceiling"));
  return write(folder / kCeiling, text);
}

// Nothing means there is no file; a file holding only white space gives an empty string instead.
// enrollment_ceiling relies on that difference.
Result<std::optional<std::string>, StateError> read_ceiling_file(const fs::path& folder) {
  auto text = read_text(folder / kCeiling);
  if (!text.ok()) return err(std::move(text).error());
  if (!*text) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trim_white(**text)));
}

Result<void, StateError> write_organization_file(const fs::path& folder, std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-');
  if (!ok) return err(invalid_input("not an id"));
  return write(folder / kOrganization, id);
}

// The device file goes first, and the first failure ends the loop with the later names still in
// place. Files already gone are no failure, so calling it again finishes the work. A waiting
// enroll.token and the refusal note are left alone.
Result<void, StateError> remove_device_state(const fs::path& folder) {
  for (std::string_view name : {std::string_view("device"), kPolicySeen, kPolicyApplied, kLastNo, kCeiling,
                                vq::core::kLeavingMarkerName, kRaise, kOrganization})
    VQ_TRY(remove_file(folder / name));
  return {};
}

Result<void, StateError> mark_leaving_in_data_folder(const fs::path& folder) {
  auto w = vq::core::write_leaving_marker(folder);
  if (!w.ok()) return err(io(w.error()));
  return {};
}

bool device_file_present(const fs::path& folder) {
  struct stat st{};
  // lstat does not follow links: a link named "device" does not count, even when it leads to a
  // regular file.
  return lstat((folder / "device").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Errors that lie in what the path is or who may open it, so that trying again alone would not
// help. A full disk or a failed transfer is not among them.
bool lasting_state_error(const std::error_code& ec) {
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::is_a_directory ||
         ec == std::errc::not_a_directory || ec == std::errc::permission_denied ||
         ec == std::errc::operation_not_permitted || ec == vq::core::StateFileErrc::not_regular_file ||
         ec == vq::core::StateFileErrc::too_large;
}

// Unusable means that the contents can never serve; unreadable means that this attempt failed and
// a later one may succeed. The difference matters in enrollment_outcome, where a waiting token
// outranks an unusable file but not an unreadable one.
DeviceFileRead read_device_state(const fs::path& folder, const vq::core::DataProtector& protector) {
  auto read = vq::core::read_device_file(folder, protector);
  if (read.ok()) return {DeviceFileState::usable, std::move(*read), {}};
  const auto& e = read.error();
  switch (e.problem) {
    case vq::core::DeviceFileProblem::unreadable:
      if (e.os_error == std::errc::no_such_file_or_directory) return {};
      // Not text, or not a file we made (a link, a folder, a pipe): never usable.
      if (e.os_error == std::errc::illegal_byte_sequence || e.os_error == std::errc::bad_message ||
          e.os_error == std::errc::too_many_symbolic_link_levels || e.os_error == vq::core::StateFileErrc::not_regular_file ||
          e.os_error == vq::core::StateFileErrc::too_large)
        return {DeviceFileState::unusable, std::nullopt, e.os_error};
      return {DeviceFileState::unreadable, std::nullopt, e.os_error};
    // A missing file here is the key, not the device file, so it makes the device unusable rather
    // than absent. Other errors, such as a denied permission on the key, stay unreadable.
    case vq::core::DeviceFileProblem::unprotect_failed:
      // The key is gone or is not the one the seed was protected with.
      if (e.os_error == std::errc::bad_message || e.os_error == std::errc::invalid_argument ||
          e.os_error == std::errc::no_such_file_or_directory)
        return {DeviceFileState::unusable, std::nullopt, e.os_error};
      return {DeviceFileState::unreadable, std::nullopt, e.os_error};
    // The file was read but its contents are wrong: unusable, with no system error to report.
    case vq::core::DeviceFileProblem::malformed:
    case vq::core::DeviceFileProblem::bad_seed: break;
  }
  return {DeviceFileState::unusable, std::nullopt, {}};
}

Result<void, StateError> remove_unusable_device(const fs::path& folder) {
  std::error_code ec;
  // remove_all, because a folder with contents may stand at this name, and a plain remove would
  // fail on it.
  fs::remove_all(folder / "device", ec);  // a link itself, never what it names
  if (ec && ec != std::errc::no_such_file_or_directory) return err(StateError{StateError::Kind::io, ec, {}});
  return {};
}

std::optional<std::string> unreadable_by_service(const fs::path& folder, const fs::path& key_file) {
  // The service owns its data folder (systemd hands it the folder) and reads its files by the
  // permission bits alone: it keeps no capability that overrides them, while root at a shell
  // does.
  struct stat owner{};
  // Without the folder's owner there is nothing to compare with, so no problem is reported.
  if (stat(folder.c_str(), &owner) != 0) return std::nullopt;
  for (const fs::path& file : {folder / "device", key_file}) {
    struct stat st{};
    // A file that cannot be examined is passed over; a missing one is for read_device_state to
    // report.
    if (lstat(file.c_str(), &st) != 0) continue;
    // One class of bits applies, as in the kernel: owner, else group, else others. With a folder
    // owned by uid 1000, a device file of root's with mode 0600 falls under group or others, has
    // no read bit there and is reported. A file of uid 1000 with mode 0040 is reported too,
    // although its group may read.
    const bool readable = (st.st_uid == owner.st_uid && (st.st_mode & S_IRUSR)) ||
                          (st.st_uid != owner.st_uid && st.st_gid == owner.st_gid && (st.st_mode & S_IRGRP)) ||
                          (st.st_uid != owner.st_uid && st.st_gid != owner.st_gid && (st.st_mode & S_IROTH));
    if (!readable) return file.filename().string() + ": permission denied";
  }
  return std::nullopt;
}

// The device file is judged before the token, and the token before the refusal note. A usable
// device still counts as unreadable when the service itself could not open its files, since the
// caller may be root and able to read more. Without a protector the contents cannot be checked,
// and a regular device file alone counts as joined.
EnrollmentOutcome enrollment_outcome(const fs::path& folder, const vq::core::DataProtector* protector) {
  struct stat st{};
  const bool token = lstat((folder / kEnrollToken).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (protector) {
    switch (read_device_state(folder, *protector).state) {
      case DeviceFileState::usable:
        return unreadable_by_service(folder, protector->key_file()) ? EnrollmentOutcome::unreadable
                                                                     : EnrollmentOutcome::joined;
      case DeviceFileState::unreadable: return EnrollmentOutcome::unreadable;
      // A token can replace a device file that will never work, so the computer is still waiting;
      // without one it is damaged.
      case DeviceFileState::unusable: return token ? EnrollmentOutcome::waiting : EnrollmentOutcome::damaged;
      case DeviceFileState::absent: break;
    }
  } else if (device_file_present(folder)) {
    return EnrollmentOutcome::joined;
  }
  if (token) return EnrollmentOutcome::waiting;
  if (lstat((folder / kEnrollRefused).c_str(), &st) == 0) return EnrollmentOutcome::refused;
  return EnrollmentOutcome::none;
}

Result<void, StateError> note_enrollment_refused(const fs::path& folder, std::string_view why) {
  return write(folder / kEnrollRefused, why);
}

// Accepts white space around the number and one leading plus: "+42\n" gives 42. Empty text, a lone
// "+", a minus or any other character gives nothing.
std::optional<std::uint64_t> parse_decimal_value(std::string_view text) {
  text = trim_white(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. At v = 1844674407370955161 the digit 5 still
    // fits and gives UINT64_MAX; for 6 the bound drops to 1844674407370955160 and the text is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

StateFiles::StateFiles(fs::path folder, Clock now_ms) : folder_(std::move(folder)), now_ms_(std::move(now_ms)) {}

// A stored floor dated more than a day ahead of the clock came from a policy that is refused
// now; it counts as none, so that it cannot lock out every policy until the clock catches up.
std::uint64_t StateFiles::policy_seen() const {
  auto text = read_text(folder_ / kPolicySeen);
  // A missing, unreadable or damaged file gives 0, which is no floor at all.
  if (!text.ok() || !*text) return 0;
  const auto stored = parse_decimal_value(**text).value_or(0);
  return vq::agent::policy_too_far_ahead(stored, now_ms_()) ? 0 : stored;
}

// The stored value only rises: with 500 stored, 400 changes nothing. The exception is a stored
// value too far ahead of the clock, which counts as 0 and may be replaced by a smaller one.
void StateFiles::note_policy_seen(std::uint64_t value) const {
  const auto now = now_ms_();
  if (vq::agent::policy_too_far_ahead(value, now)) return;
  auto text = read_text(folder_ / kPolicySeen);
  // After a failed read the file may still hold a higher value, so it is left as it is. Text that
  // is not UTF-8 holds no value and is overwritten.
  if (!text.ok() && text.error().kind == StateError::Kind::io) return;
  std::uint64_t stored = 0;
  if (text.ok() && *text) stored = parse_decimal_value(**text).value_or(0);
  if (vq::agent::policy_too_far_ahead(stored, now)) stored = 0;
  if (value <= stored) return;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (!write(folder_ / kPolicySeen, std::to_string(value)).ok()) return;
  constexpr std::uint64_t kYear9999 = 253'402'300'799'999;
  if (now > kYear9999) return;
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
  // The file's time is set from the clock this object was given, which may differ from the
  // system's. policy_seen_recorded_at reads it back; a failure here is ignored.
  fs::last_write_time(folder_ / kPolicySeen, fs::file_time_type::clock::from_sys(at), ec);
}

std::optional<std::uint64_t> StateFiles::policy_seen_recorded_at() const {
  std::error_code ec;
  // The link itself is examined, not its target, so a link gives no time.
  const auto status = fs::symlink_status(folder_ / kPolicySeen, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto when = fs::last_write_time(folder_ / kPolicySeen, ec);
  if (ec) return std::nullopt;
  const auto at = fs::file_time_type::clock::to_sys(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::optional<vq::agent::EffectivePolicy> StateFiles::policy_applied() const {
  auto text = read_text(folder_ / kPolicyApplied);
  if (!text.ok() || !*text) return std::nullopt;
  const std::string_view t = trim_white(**text);
  // "<mode> <view> <control> <secure desktop> <file transfer> <privacy screen> <recording> <sound>"
  if (t.size() != 15) return std::nullopt;
  bool flags[7] = {};
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && t[2 * i - 1] != ' ') return std::nullopt;
    const char c = t[2 * i];
    if (i == 0 ? (c < '0' || c > '2') : (c != '0' && c != '1')) return std::nullopt;
    if (i > 0) flags[i - 1] = c == '1';
  }
  vq::agent::EffectivePolicy p;
  p.consent_mode = static_cast<vq::core::ConsentMode>(t[0] - '0');
  p.view = flags[0];
  // Rights that depend on another fall with it, whatever the file says. For "1 0 1 0 0 1 0 0" view
  // is off, so control goes off, and with it the privacy screen. Control must therefore be settled
  // before the privacy screen.
  p.control = flags[1] && p.view;
  p.secure_desktop = flags[2] && p.view;
  p.extras.file_transfer = flags[3] && p.view;
  p.extras.privacy_screen = flags[4] && p.control;
  p.extras.recording = flags[5] && p.view;
  p.extras.sound = flags[6] && p.view;
  return p;
}

// Writes the form policy_applied reads; the order of the flags must stay the same in both. The
// mode has to be 0 to 2, or the file is refused when read.
void StateFiles::note_policy_applied(const vq::agent::EffectivePolicy& p) const {
  std::string text(1, static_cast<char>('0' + static_cast<int>(p.consent_mode)));
  for (bool b : {p.view, p.control, p.secure_desktop, p.extras.file_transfer, p.extras.privacy_screen,
                 p.extras.recording, p.extras.sound}) {
    text += ' ';
    text += b ? '1' : '0';
  }
  auto stored = read_text(folder_ / kPolicyApplied);
  // An unchanged policy is not written again. After a failed read the file is written anyway.
  if (stored.ok() && *stored && trim_white(**stored) == text) return;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  (void)write(folder_ / kPolicyApplied, text);
}

std::optional<vq::core::Ceiling> enrollment_ceiling(const fs::path& folder) {
  auto text = read_ceiling_file(folder);
  if (text.ok() && !*text) return std::nullopt;
  // A file that cannot be read or parsed gives the fallback ceiling, not nothing, so damage is
  // never taken for a ceiling that was not set.
  if (!text.ok()) return vq::core::kFallbackCeiling;
  return vq::core::parse_ceiling(**text).value_or(vq::core::kFallbackCeiling);
}

std::optional<vq::core::Ceiling> StateFiles::stored_ceiling() const { return enrollment_ceiling(folder_); }

// Only a missing file means no refusal. In the damaged case the time is also stored, so that later
// calls find that same moment instead of a newer one each time; if storing fails, the current time
// is still returned.
std::optional<std::uint64_t> StateFiles::last_no() const {
  auto text = read_text(folder_ / kLastNo);
  if (text.ok() && !*text) return std::nullopt;
  if (text.ok())
    if (auto v = parse_decimal_value(**text)) return v;
  // "a damaged time": counts as a refusal made now.
  const auto now = now_ms_();
  (void)note_last_no(now);
  return now;
}

// An error from making the folder is not looked at, because the write then fails and gives false.
bool StateFiles::note_last_no(std::uint64_t value) const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  return write(folder_ / kLastNo, std::to_string(value)).ok();
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes lower-case digits alone, the form note_recent_wakes writes. "4a" gives 4 * 16 + 10 = 74,
// the letter J; an odd length or an empty text gives nothing.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// A damaged line is skipped and the others still count, but a file that cannot be read or is not
// UTF-8 gives an empty list. The line "1700 4a6f" gives the time 1700 and the id "Jo".
std::vector<vq::agent::RecentWake> StateFiles::recent_wakes() const {
  std::vector<vq::agent::RecentWake> out;
  auto text = read_text(folder_ / kRecentWakes);
  if (!text.ok() || !*text) return out;
  for (auto line : split_lines(**text)) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const auto issued_at = parse_decimal_value(line.substr(0, blank));
    auto id = from_hex(line.substr(blank + 1));
    if (issued_at && id) out.push_back({std::move(*id), *issued_at});
  }
  return out;
}

// Replaces the whole file, one line for each wake in the order given. Ids are written as hex
// because raw bytes could hold a line feed, which would split the line, or make the file invalid
// UTF-8.
void StateFiles::note_recent_wakes(const std::deque<vq::agent::RecentWake>& wakes) const {
  std::string text;
  for (const auto& w : wakes) {
    text += std::to_string(w.issued_at);
    text += ' ';
    // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index before the
    // digits.
    for (unsigned char c : w.id) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
    text += '\n';
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  (void)write(folder_ / kRecentWakes, text);
}

}  // namespace vq::service
