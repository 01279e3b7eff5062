// Each state file's written, missing and damaged forms.
#include "state_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "temp_folder.hpp"

namespace vq::service {
namespace {

using testing::kToken;
using testing::put;
using testing::slurp;
using testing::TempFolder;
using vq::core::ConsentMode;

TEST(StateFiles, EnrollmentTokenForm) {
  EXPECT_TRUE(is_enrollment_token(kToken));
  EXPECT_FALSE(is_enrollment_token(kToken + "\n"));
  // Only the first four characters differ from the accepted token, so the prefix alone is enough
  // to refuse it.
  EXPECT_FALSE(is_enrollment_token("VQE_" + kToken.substr(4)));
  EXPECT_FALSE(is_enrollment_token(kToken.substr(0, 46) + "="));
  TempFolder t;
  // The writer applies the same strict form and does not trim the newline; a refused token must
  // leave no file behind.
  EXPECT_EQ(write_enroll_token(t.path, kToken + "\n").error().text, "not an enrollment token");
  EXPECT_FALSE(fs::exists(t / "enroll.token"));
  ASSERT_TRUE(write_enroll_token(t.path, kToken).ok());
  EXPECT_EQ(slurp(t / "enroll.token"), kToken);
  EXPECT_TRUE(remove_enroll_token(t.path).ok());
  // Removing a token that is already gone succeeds, so a caller may repeat the removal.
  EXPECT_TRUE(remove_enroll_token(t.path).ok());
}

TEST(StateFiles, InvitationForms) {
  TempFolder t;
  // A missing file is a successful read that holds no invitation; a damaged one, further down, is
  // an error. Callers can tell the two apart.
  EXPECT_FALSE(read_invitation(t.path)->has_value());
  // The space after \x01 ends the escape, so the ceiling text carries one control byte and is
  // refused although the token is good.
  EXPECT_EQ(write_invitation(t.path, kToken, "notify\x01 1 1").error().text, "not an invitation");
  EXPECT_EQ(write_invitation(t.path, "x", "notify 1 1").error().text, "not an invitation");
  ASSERT_TRUE(write_invitation(t.path, kToken, "notify 1 1").ok());
  auto inv = read_invitation(t.path);
  ASSERT_TRUE(inv.ok() && inv->has_value());
  EXPECT_EQ((*inv)->first, kToken);
  EXPECT_EQ((*inv)->second, "notify 1 1");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kToken + "\nnotify 1 1\n", true},
      {kToken + "\r\n  notify 1 1  \r\n", true},
      {kToken + "\nnotify 1 1\n\n", false},
      {kToken + "\n", false},
      {kToken + " \nnotify 1 1", false},
      {"\xff\xfe", false},
  };
  // The token's line must match exactly apart from its line ending, so a space after it is
  // refused. The ceiling's line is more lenient: spaces around it are trimmed, and "\r\n" is
  // accepted. A blank third line or a missing second one makes the whole file invalid.
  for (const auto& c : cases) {
    put(t / "raise", c.text);
    auto r = read_invitation(t.path);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, StateError::Kind::invalid_data);
    }
  }
}

TEST(StateFiles, CeilingFileAndFallback) {
  TempFolder t;
  const StateFiles files(t.path, [] { return std::uint64_t{1234}; });
  // No file gives no ceiling at all, which differs from the restrictive fallback that a damaged
  // file gives.
  EXPECT_EQ(files.stored_ceiling(), std::nullopt);
  EXPECT_EQ(write_ceiling_file(t.path, "").error().text, "not a ceiling");
  EXPECT_EQ(write_ceiling_file(t.path, std::string(65, 'a')).error().text, "not a ceiling");
  ASSERT_TRUE(write_ceiling_file(t.path, "notify 1 1 0 1").ok());
  // The four digits fill the flags in order, so "1 1 0 1" reads as true, true, false, true after
  // the mode.
  EXPECT_EQ(files.stored_ceiling(), (vq::core::Ceiling{ConsentMode::notify, true, true, false, true}));
  // Damaged in any way: "always_ask" with nothing allowed.
  for (const char* damaged : {"notify 0 1", "sometimes 1 1", "", "\xff"}) {
    put(t / "ceiling", damaged);
    EXPECT_EQ(files.stored_ceiling(), vq::core::kFallbackCeiling) << damaged;
    EXPECT_EQ(enrollment_ceiling(t.path), vq::core::kFallbackCeiling) << damaged;
  }
  // A directory under the file's name exists but cannot be read as a ceiling. It must count as
  // damaged, not as missing, or the restriction would be lost.
  fs::remove(t / "ceiling");
  fs::create_directory(t / "ceiling");
  EXPECT_EQ(files.stored_ceiling(), vq::core::kFallbackCeiling);
}

TEST(StateFiles, PolicySeenNeverDecreases) {
  TempFolder t;
  // The clock at its end, so that no value read here counts as dated ahead of it.
  const StateFiles files(t / "made", [] { return std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_EQ(files.policy_seen(), 0u);
  // The folder "made" does not exist yet; the first note has to create it.
  files.note_policy_seen(42);
  EXPECT_EQ(slurp(t / "made" / "policy.seen"), "42");
  // 41 is below the stored 42, so the note leaves the file alone.
  files.note_policy_seen(41);
  EXPECT_EQ(files.policy_seen(), 42u);
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {{"+42", 42}, {" 7\n", 7}, {"-1", 0}, {"", 0}, {"x", 0}, {"18446744073709551616", 0},
               {"18446744073709551615", 18446744073709551615u}};
  // Unreadable text counts as 0, that is, no floor. The last two values sit on either side of the
  // 64-bit limit: 18446744073709551615 is the largest that fits, and one more overflows and is
  // read as 0 instead of wrapping or being capped.
  for (const auto& c : cases) {
    put(t / "made" / "policy.seen", c.text);
    EXPECT_EQ(files.policy_seen(), c.value) << c.text;
  }
  put(t / "made" / "policy.seen", "50");
  files.note_policy_seen(50);
  EXPECT_EQ(slurp(t / "made" / "policy.seen"), "50");
}

// A floor dated more than a day ahead of the clock (kept by an older version from a policy it
// should have refused) counts as none and is overwritten by the next accepted policy; no such
// value is ever stored.
TEST(StateFiles, PolicySeenFarAheadOfTheClockIsNoFloor) {
  TempFolder t;
  constexpr std::uint64_t now = 1'800'000'000'000, day = 86'400'000, year_2100 = 4'102'444'800'000;
  const StateFiles files(t.path, [] { return now; });
  put(t / "policy.seen", std::to_string(year_2100));
  // The stored value is far more than one day (86,400,000 ms) past the clock, so it reads as 0.
  // That lets the next note store a smaller number, which the rule against decreasing would
  // otherwise forbid.
  EXPECT_EQ(files.policy_seen(), 0u);
  files.note_policy_seen(now - 1000);
  EXPECT_EQ(slurp(t / "policy.seen"), std::to_string(now - 1000));
  files.note_policy_seen(year_2100);
  // The limit is inclusive: one millisecond past now + day is refused and the file keeps now -
  // 1000, while exactly now + day is stored below.
  files.note_policy_seen(now + day + 1);
  EXPECT_EQ(slurp(t / "policy.seen"), std::to_string(now - 1000));
  files.note_policy_seen(now + day);
  EXPECT_EQ(files.policy_seen(), now + day);
}

// The instant a floor was recorded is the clock's when it was written; a file written otherwise
// (by an older version) has its own modification time; no file, no instant.
TEST(StateFiles, PolicySeenKeepsWhenItWasRecorded) {
  TempFolder t;
  constexpr std::uint64_t now = 1'800'000'000'000, hour = 3'600'000;
  const StateFiles files(t.path, [] { return now; });
  EXPECT_EQ(files.policy_seen_recorded_at(), std::nullopt);
  // 23 hours ahead is within the one-day allowance, so the value is stored. The recorded instant
  // is still the clock's now, not the policy's own date.
  files.note_policy_seen(now + 23 * hour);
  EXPECT_EQ(files.policy_seen(), now + 23 * hour);
  EXPECT_EQ(files.policy_seen_recorded_at(), now);
  // Writing the file directly bypasses the fixed clock, so the instant now comes from the file's
  // modification time, which follows the real clock.
  put(t / "policy.seen", "5");
  const auto written = files.policy_seen_recorded_at();
  const auto real_now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE(written);
  // real_now is taken after the file was written, so it is the upper bound; the minute below
  // leaves room for a slow run.
  EXPECT_LE(*written, real_now);
  EXPECT_GT(*written + 60'000, real_now);
}

// The policy in force is kept for the next run as written; a damaged record is none (the next
// run then compares with nothing, as without the record).
TEST(StateFiles, PolicyAppliedIsKeptForTheNextRun) {
  TempFolder t;
  const StateFiles files(t / "made", [] { return 1u; });
  EXPECT_EQ(files.policy_applied(), std::nullopt);
  vq::agent::EffectivePolicy p;
  p.consent_mode = vq::core::ConsentMode::ask_if_present;
  p.view = p.control = true;
  p.extras.sound = true;
  files.note_policy_applied(p);
  // The first number is the consent mode, here 1 for ask_if_present; the other seven are flags,
  // each 0 or 1.
  EXPECT_EQ(slurp(t / "made" / "policy.applied"), "1 1 1 0 0 0 0 1");
  EXPECT_EQ(files.policy_applied(), p);
  // In turn: an empty file, an unknown mode 3, one number too few, one too many, a flag that is
  // neither 0 nor 1, and text. Each drops the whole record rather than keeping the readable part.
  for (const char* damaged : {"", "3 1 1 0 0 0 0 1", "1 1 1 0 0 0 0", "1 1 1 0 0 0 0 1 1", "1 1 1 0 0 0 0 2", "x"}) {
    put(t / "made" / "policy.applied", damaged);
    EXPECT_EQ(files.policy_applied(), std::nullopt) << damaged;
  }
  // Control without view is never read back.
  put(t / "made" / "policy.applied", "0 0 1 1 1 1 1 1");
  // The record above is well formed, so it is not dropped: mode 0 still reads as notify. Its view
  // flag is 0, though, and that clears control and the other flags with it.
  vq::agent::EffectivePolicy nothing_allowed;
  nothing_allowed.consent_mode = vq::core::ConsentMode::notify;
  EXPECT_EQ(files.policy_applied(), nothing_allowed);
}

TEST(StateFiles, DamagedLastNoCountsAsARefusalNow) {
  TempFolder t;
  const StateFiles files(t.path, [] { return std::uint64_t{1700000000000}; });
  EXPECT_EQ(files.last_no(), std::nullopt);
  EXPECT_TRUE(files.note_last_no(5));
  EXPECT_EQ(files.last_no(), 5u);
  put(t / "last-no", "yesterday");
  // Reading the damaged file also repairs it with the clock's time, so the refusal keeps one fixed
  // instant instead of moving forward with each read. The file check below has to come after this
  // call.
  EXPECT_EQ(files.last_no(), 1700000000000u);
  EXPECT_EQ(slurp(t / "last-no"), "1700000000000");
}

TEST(StateFiles, DeviceStateRemovalAndEnrollmentOutcome) {
  TempFolder t;
  EXPECT_EQ(enrollment_outcome(t.path), EnrollmentOutcome::none);
  ASSERT_TRUE(note_enrollment_refused(t.path, "this code is not valid").ok());
  EXPECT_EQ(enrollment_outcome(t.path), EnrollmentOutcome::refused);
  ASSERT_TRUE(write_enroll_token(t.path, kToken).ok());
  EXPECT_FALSE(fs::exists(t / "enroll.refused")) << "a new token takes the refusal back";
  EXPECT_EQ(enrollment_outcome(t.path), EnrollmentOutcome::waiting);
  fs::create_directory(t / "device");
  // A directory named "device" is not taken for an enrolled device, so the waiting token still
  // decides.
  EXPECT_EQ(enrollment_outcome(t.path), EnrollmentOutcome::waiting);
  fs::remove(t / "device");
  for (const char* name : {"device", "policy.seen", "policy.applied", "last-no", "ceiling", "raise", "organization"})
    put(t / name, "x");
  ASSERT_TRUE(mark_leaving_in_data_folder(t.path).ok());
  EXPECT_EQ(slurp(t / "leaving"), "uninstall");
  // The token file is still there, but a device file outranks it.
  EXPECT_EQ(enrollment_outcome(t.path), EnrollmentOutcome::joined);
  // A folder in the way of "ceiling" stops the removal there.
  fs::remove(t / "ceiling");
  // The directory has something inside, so a plain remove of "ceiling" fails.
  fs::create_directories(t / "ceiling" / "inside");
  EXPECT_FALSE(remove_device_state(t.path).ok());
  EXPECT_FALSE(fs::exists(t / "device"));
  EXPECT_FALSE(fs::exists(t / "last-no"));
  EXPECT_FALSE(fs::exists(t / "policy.applied"));
  // The removal order shows here: the device file and the records go before "ceiling", "leaving"
  // and "organization" after it. A removal cut short therefore keeps the mark that the device is
  // leaving.
  EXPECT_TRUE(fs::exists(t / "leaving"));
  EXPECT_TRUE(fs::exists(t / "organization"));
  fs::remove_all(t / "ceiling");
  // The second run finishes although several files are already gone, so a failed removal can be
  // repeated. The enrollment token is not part of the device state and stays.
  EXPECT_TRUE(remove_device_state(t.path).ok());
  EXPECT_TRUE(fs::exists(t / "enroll.token"));
  EXPECT_FALSE(fs::exists(t / "organization"));
}

TEST(StateFiles, OrganizationIdAndPrintableText) {
  TempFolder t;
  // The underscore is what fails here, as "Org-1" with a hyphen and a capital is accepted below.
  EXPECT_EQ(write_organization_file(t.path, "org_1").error().text, "not an id");
  EXPECT_EQ(write_organization_file(t.path, std::string(65, 'a')).error().text, "not an id");
  EXPECT_TRUE(write_organization_file(t.path, "Org-1").ok());
  std::string out;
  // The literal is split because "c" is a hex digit and would otherwise extend \x85. The tab, the
  // two-byte control character C2 85 and 7F are dropped, while the two-byte letter C3 A9 is kept
  // whole.
  keep_printable_text(out, "a\tb\xc2\x85" "c\x7f\xc3\xa9");
  EXPECT_EQ(out, "abc\xc3\xa9");
}

}  // namespace
}  // namespace vq::service
