// The signed device policy: signature, device, freshness, and narrowing by the ceiling.
#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vq-agent/policy.hpp"

namespace vq::agent {
namespace {

using core::Ceiling;
using core::ConsentMode;
using namespace testing;

ses::DevicePolicy full_policy(std::uint64_t issued_at = 1000, std::string device = "dev-1") {
  ses::DevicePolicy p;
  p.device_id = std::move(device);
  p.consent_mode = ses::ConsentMode::CONSENT_MODE_NOTIFY;
  p.allow_view = p.allow_control = p.allow_secure_desktop = p.allow_file_transfer = true;
  p.allow_privacy_screen = p.allow_recording = p.allow_sound = true;
  p.issued_at = issued_at;
  return p;
}

ses::SignedDevicePolicy sign(const ses::DevicePolicy& p, std::string key_id = "k1", std::uint8_t fill = 1) {
  ses::SignedDevicePolicy s;
  s.policy = ::vq::proto::encode_message(p);
  s.signature = signed_bytes(constants::kDevicePolicyContext, s.policy, fill);
  s.key_id = std::move(key_id);
  return s;
}

struct Fixture {
  PolicyState state;
  PolicyContext context;
  std::vector<std::uint64_t> noted;
  std::optional<EffectivePolicy> applied;
  int reports = 0;
  std::vector<std::string> refusals;  // "reason issued_at floor"
  Fixture() {
    context.refused = [this](PolicyRefusal reason, std::uint64_t issued_at, std::uint64_t floor) {
      refusals.push_back(std::string(policy_refusal_word(reason)) + " " + std::to_string(issued_at) + " " +
                         std::to_string(floor));
    };
    context.device_id = "dev-1";
    context.keys = grant_keys();
    context.note_policy_seen = [this](std::uint64_t v) { noted.push_back(v); };
    context.note_policy_applied = [this](const EffectivePolicy& p) { applied = p; };
    context.report = [this](const EffectivePolicy&) { ++reports; };
  }
};

TEST(SignedPolicy, AnyChangedByteIsRefused) {
  const auto good = sign(full_policy());
  for (std::size_t i = 0; i < good.policy.size() + good.signature.size(); ++i) {
    auto bad = good;
    if (i < good.policy.size()) bad.policy[i] ^= 0x01;
    else bad.signature[i - good.policy.size()] ^= 0x01;
    Fixture f;
    EXPECT_FALSE(verify_signed_policy(f.state, f.context, bad)) << "byte " << i;
    EXPECT_FALSE(f.state.effective);
    EXPECT_EQ(f.reports, 0);
  }
  Fixture f;
  EXPECT_TRUE(verify_signed_policy(f.state, f.context, good));
  EXPECT_EQ(f.noted, std::vector<std::uint64_t>{1000});
  EXPECT_EQ(f.reports, 1);
}

// Each refusal is told with its reason (and, once the policy could be read, its date and the
// floor it was held against); no policy is no refusal.
TEST(SignedPolicy, RefusalTable) {
  auto short_sig = sign(full_policy());
  short_sig.signature.pop_back();
  auto long_sig = sign(full_policy());
  long_sig.signature.push_back(0);
  ses::SignedDevicePolicy undecodable;
  undecodable.policy = {0x0a, 0x05, 'd'};  // a length beyond the message
  undecodable.signature = signed_bytes(constants::kDevicePolicyContext, undecodable.policy, 1);
  undecodable.key_id = "k1";
  const struct {
    const char* what;
    std::optional<ses::SignedDevicePolicy> policy;
    std::vector<std::string> told;
  } cases[] = {
      {"none", std::nullopt, {}},
      {"unknown key id", sign(full_policy(), "k2"), {"unknown_key 0 500"}},
      {"other key under a known id", sign(full_policy(), "k1", 2), {"bad_signature 0 500"}},
      {"63-byte signature", short_sig, {"bad_signature 0 500"}},
      {"65-byte signature", long_sig, {"bad_signature 0 500"}},
      {"undecodable", undecodable, {"undecodable 0 500"}},
      {"another device", sign(full_policy(1000, "dev-2")), {"other_device 1000 500"}},
      {"older than the floor", sign(full_policy(499)), {"not_newer 499 500"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.seen_floor = 500;
    EXPECT_FALSE(verify_signed_policy(f.state, f.context, c.policy)) << c.what;
    EXPECT_EQ(f.refusals, c.told) << c.what;
    EXPECT_EQ(f.reports, 0) << c.what;
  }
}

TEST(SignedPolicy, FreshnessWithinARunAndAcrossRestarts) {
  Fixture f;
  EXPECT_TRUE(verify_signed_policy(f.state, f.context, sign(full_policy(1000))));
  // The policy in force again (each reconnection brings it) is no refusal.
  EXPECT_FALSE(verify_signed_policy(f.state, f.context, sign(full_policy(1000))));
  EXPECT_EQ(f.reports, 1);
  EXPECT_TRUE(f.refusals.empty());
  EXPECT_FALSE(verify_signed_policy(f.state, f.context, sign(full_policy(999))));
  EXPECT_EQ(f.refusals, std::vector<std::string>{"not_newer 999 1000"});
  EXPECT_TRUE(verify_signed_policy(f.state, f.context, sign(full_policy(1001))));

  Fixture restarted;
  restarted.state.seen_floor = 1001;
  EXPECT_FALSE(verify_signed_policy(restarted.state, restarted.context, sign(full_policy(1000))));
  EXPECT_TRUE(verify_signed_policy(restarted.state, restarted.context, sign(full_policy(1001))));
}

// A policy dated ahead of the computer's clock by more than a day never becomes the floor: a
// server clock error or a leaked key would otherwise lock out every later policy.
TEST(SignedPolicy, DatedMoreThanADayAheadIsRefusedAndNeverTheFloor) {
  constexpr std::uint64_t now = 1'800'000'000'000;  // 2027
  constexpr std::uint64_t day = 24ull * 60 * 60 * 1000;
  constexpr std::uint64_t year_2100 = 4'102'444'800'000;
  const struct {
    std::uint64_t issued_at;
    bool accepted;
  } cases[] = {{now, true}, {now + day, true}, {now + day + 1, false}, {now + 365 * day, false}, {year_2100, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.context.now_ms = [] { return now; };
    std::vector<std::uint64_t> ahead;
    f.context.refused_ahead = [&](std::uint64_t issued, std::uint64_t clock) {
      ahead.push_back(issued);
      EXPECT_EQ(clock, now);
    };
    EXPECT_EQ(verify_signed_policy(f.state, f.context, sign(full_policy(c.issued_at))), c.accepted) << c.issued_at;
    EXPECT_EQ(f.state.effective.has_value(), c.accepted);
    EXPECT_EQ(f.state.seen_floor, c.accepted ? c.issued_at : 0u);
    EXPECT_EQ(f.noted, c.accepted ? std::vector<std::uint64_t>{c.issued_at} : std::vector<std::uint64_t>{});
    EXPECT_EQ(ahead, c.accepted ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{c.issued_at});
  }

  // The administrator's later withdrawal still applies after a refused far-future policy.
  Fixture f;
  f.context.now_ms = [] { return now; };
  ASSERT_TRUE(verify_signed_policy(f.state, f.context, sign(full_policy(now - 5000))));
  EXPECT_FALSE(verify_signed_policy(f.state, f.context, sign(full_policy(year_2100))));
  auto withdrawn = full_policy(now);
  withdrawn.allow_view = false;
  ASSERT_TRUE(verify_signed_policy(f.state, f.context, sign(withdrawn)));
  EXPECT_FALSE(f.state.effective->view);
  EXPECT_EQ(f.state.seen_floor, now);
}

// A floor dated ahead of the clock (a policy from a server whose clock ran 20 h ahead) does not
// make a new run (a restart, a reconnection) refuse the organization's current policy dated by
// the right clock: a policy no wider than the one in force when the last run ended applies, as
// it would have in that run. Without that policy kept, everything before the floor is refused.
TEST(SignedPolicy, ANewRunTakesTheCurrentPolicyWhateverTheFloorsDate) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  constexpr std::uint64_t hour = 60ull * 60 * 1000;
  const auto ahead = full_policy(now + 20 * hour);
  auto no_view = full_policy(now + 1000);
  no_view.consent_mode = ses::ConsentMode::CONSENT_MODE_ALWAYS_ASK;
  no_view.allow_view = false;
  auto same_as_ahead = full_policy(now + 2000);  // re-signed once the server's clock was right

  // The last run: the ahead policy, then (for the second case) a stricter one over it.
  for (const bool narrowed : {false, true}) {
    Fixture last;
    last.context.now_ms = [] { return now; };
    ASSERT_TRUE(verify_signed_policy(last.state, last.context, sign(ahead)));
    if (narrowed) {
      ASSERT_TRUE(verify_signed_policy(last.state, last.context, sign(no_view)));
    }
    ASSERT_TRUE(last.applied);
    const auto current = narrowed ? no_view : same_as_ahead;
    for (const bool kept : {false, true}) {
      Fixture next;
      next.context.now_ms = [] { return now + 3000; };
      next.state.seen_floor = now + 20 * hour;
      if (kept) next.state.stored = last.applied;
      EXPECT_EQ(verify_signed_policy(next.state, next.context, sign(current)), kept) << narrowed;
      if (!kept) continue;
      EXPECT_EQ(next.state.effective, narrowed ? *last.applied : policy_permissions(same_as_ahead));
      EXPECT_EQ(next.state.seen_floor, now + 20 * hour);
    }
    // Nothing wider comes back before the floor, nor the floor's own policy over a stricter one.
    Fixture next;
    next.context.now_ms = [] { return now + 3000; };
    next.state.seen_floor = now + 20 * hour;
    next.state.stored = last.applied;
    EXPECT_EQ(verify_signed_policy(next.state, next.context, sign(ahead)), !narrowed);
    Fixture wider;
    wider.context.now_ms = [] { return now + 3000; };
    wider.state.seen_floor = now + 20 * hour;
    wider.state.stored = last.applied;
    if (narrowed) {
      EXPECT_FALSE(verify_signed_policy(wider.state, wider.context, sign(full_policy(now + 4000))));
      EXPECT_TRUE(verify_signed_policy(wider.state, wider.context, sign(full_policy(now + 20 * hour + 1))));
    }
  }
}

// A trusted policy dated 23 h ahead of the clock, then a restart: the organization's current
// policy, signed after the floor was recorded by a clock that was right again, applies though
// it is wider than the stored one and dated before the floor. Nothing dated before the instant
// the floor was recorded comes back, nor the floor's own policy over a stricter one; without
// that instant the floor holds as it always did.
TEST(SignedPolicy, ARestartTakesThePolicySignedAfterAFloorRecordedAheadOfTheClock) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  constexpr std::uint64_t hour = 60ull * 60 * 1000;
  auto ahead = full_policy(now + 23 * hour);
  ahead.consent_mode = ses::ConsentMode::CONSENT_MODE_ALWAYS_ASK;
  ahead.allow_control = false;
  Fixture last;
  last.context.now_ms = [] { return now; };
  ASSERT_TRUE(verify_signed_policy(last.state, last.context, sign(ahead)));
  ASSERT_TRUE(last.applied);
  const auto current = full_policy(now + hour / 2);  // notify, control: wider than the stored one

  const struct {
    const char* what;
    std::optional<std::uint64_t> recorded_at;
    ses::DevicePolicy policy;
    bool accepted;
  } cases[] = {
      {"the current policy", now, current, true},
      {"the current policy, the instant unknown", std::nullopt, current, false},
      {"signed before the floor was recorded", now, full_policy(now - 1), false},
      {"the floor's own policy", now, ahead, true},
      {"past the floor", std::nullopt, full_policy(now + 23 * hour + 1), true},
  };
  for (const auto& c : cases) {
    Fixture next;
    next.context.now_ms = [] { return now + hour; };
    next.state.seen_floor = now + 23 * hour;
    next.state.floor_recorded_at = c.recorded_at;
    next.state.stored = last.applied;
    EXPECT_EQ(verify_signed_policy(next.state, next.context, sign(c.policy)), c.accepted) << c.what;
    EXPECT_EQ(next.state.effective.has_value(), c.accepted) << c.what;
    EXPECT_EQ(next.refusals.size(), c.accepted ? 0u : 1u) << c.what;
    if (!c.accepted) continue;
    EXPECT_EQ(*next.state.effective, policy_permissions(c.policy)) << c.what;
    // The floor stays: the wider ahead policy cannot come back over the current one.
    EXPECT_EQ(next.state.seen_floor, std::max(now + 23 * hour, c.policy.issued_at)) << c.what;
    if (c.policy.issued_at < now + 23 * hour) {
      auto stricter_then_ahead = next;
      stricter_then_ahead.context.refused = [](PolicyRefusal, std::uint64_t, std::uint64_t) {};
      EXPECT_FALSE(verify_signed_policy(stricter_then_ahead.state, stricter_then_ahead.context, sign(full_policy(now - 1))))
          << c.what;
    }
  }

  // The floor's own policy after the current, stricter one: refused.
  auto stricter = full_policy(now + hour / 2);
  stricter.allow_view = false;
  Fixture next;
  next.context.now_ms = [] { return now + hour; };
  next.state.seen_floor = now + 23 * hour;
  next.state.floor_recorded_at = now;
  next.state.stored = last.applied;
  ASSERT_TRUE(verify_signed_policy(next.state, next.context, sign(stricter)));
  auto wide_ahead = full_policy(now + 23 * hour);
  EXPECT_FALSE(verify_signed_policy(next.state, next.context, sign(wide_ahead)));
  EXPECT_FALSE(next.state.effective->view);
}

// A policy accepted from a server whose clock ran 23 h ahead does not hold back the
// organization's later, stricter policy dated by the right clock; a wider one waits for the
// floor, and the ahead policy cannot be replayed over the stricter one.
TEST(SignedPolicy, AStricterPolicyIsNeverHeldBackByOneFromAheadOfTheClock) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  constexpr std::uint64_t hour = 60ull * 60 * 1000;
  Fixture f;
  f.context.now_ms = [] { return now; };
  const auto ahead = full_policy(now + 23 * hour);
  ASSERT_TRUE(verify_signed_policy(f.state, f.context, sign(ahead)));

  auto always_ask_no_view = full_policy(now + 1000);
  always_ask_no_view.consent_mode = ses::ConsentMode::CONSENT_MODE_ALWAYS_ASK;
  always_ask_no_view.allow_view = false;
  ASSERT_TRUE(verify_signed_policy(f.state, f.context, sign(always_ask_no_view)));
  EXPECT_FALSE(f.state.effective->view);
  EXPECT_EQ(f.state.effective->consent_mode, ConsentMode::always_ask);
  EXPECT_EQ(f.state.seen_floor, now + 23 * hour);
  EXPECT_EQ(f.noted, (std::vector<std::uint64_t>{now + 23 * hour, now + 23 * hour}));
  EXPECT_EQ(f.reports, 2);

  // Neither the ahead policy again nor a wider one dated before the floor widens it.
  EXPECT_FALSE(verify_signed_policy(f.state, f.context, sign(ahead)));
  EXPECT_FALSE(verify_signed_policy(f.state, f.context, sign(full_policy(now + 2000))));
  EXPECT_FALSE(f.state.effective->view);
  // A wider policy mixed with a stricter part is not stricter.
  auto mixed = full_policy(now + 3000);
  mixed.consent_mode = ses::ConsentMode::CONSENT_MODE_ALWAYS_ASK;
  EXPECT_FALSE(verify_signed_policy(f.state, f.context, sign(mixed)));
  // Once past the floor the organization's policies apply as always.
  EXPECT_TRUE(verify_signed_policy(f.state, f.context, sign(full_policy(now + 23 * hour + 1))));
  EXPECT_TRUE(f.state.effective->view);

  // Each narrowing step applies, whatever its date; the same policy again changes nothing.
  const struct {
    const char* what;
    std::function<void(ses::DevicePolicy&)> change;
    bool accepted;
  } steps[] = {
      {"sound off", [](ses::DevicePolicy& p) { p.allow_sound = false; }, true},
      {"the same again", [](ses::DevicePolicy& p) { p.allow_sound = false; }, false},
      {"ask if present", [](ses::DevicePolicy& p) {
         p.allow_sound = false;
         p.consent_mode = ses::ConsentMode::CONSENT_MODE_ASK_IF_PRESENT;
       }, true},
      {"sound back on", [](ses::DevicePolicy& p) {
         p.consent_mode = ses::ConsentMode::CONSENT_MODE_ASK_IF_PRESENT;
       }, false},
      {"control off", [](ses::DevicePolicy& p) {
         p.allow_sound = false;
         p.allow_control = false;
         p.consent_mode = ses::ConsentMode::CONSENT_MODE_ASK_IF_PRESENT;
       }, true},
  };
  for (const auto& step : steps) {
    auto p = full_policy(now);  // dated before the floor
    step.change(p);
    EXPECT_EQ(verify_signed_policy(f.state, f.context, sign(p)), step.accepted) << step.what;
  }
  EXPECT_FALSE(f.state.effective->control);
  EXPECT_FALSE(f.state.effective->extras.sound);
}

TEST(SignedPolicy, PermissionsAndCeilingNarrowing) {
  auto p = full_policy();
  p.allow_view = false;
  auto e = policy_permissions(p);
  EXPECT_FALSE(e.view || e.control || e.secure_desktop || e.extras.file_transfer || e.extras.sound);
  p = full_policy();
  p.allow_control = false;
  EXPECT_FALSE(policy_permissions(p).extras.privacy_screen);
  p.consent_mode = ses::ConsentMode::CONSENT_MODE_UNSPECIFIED;
  EXPECT_EQ(policy_permissions(p).consent_mode, ConsentMode::always_ask);
  p.consent_mode = ::vq::proto::OpenEnum<ses::ConsentMode>(7);
  EXPECT_EQ(policy_permissions(p).consent_mode, ConsentMode::always_ask);

  const auto all = policy_permissions(full_policy());
  const struct {
    std::optional<Ceiling> ceiling;
    EffectivePolicy expected;
  } cases[] = {
      {std::nullopt, all},
      {Ceiling{ConsentMode::ask_if_present, true, true, true, true},
       {{true, false, false, false}, ConsentMode::ask_if_present, true, true, true}},
      {Ceiling{ConsentMode::notify, true, false, false, false},
       {{false, false, false, false}, ConsentMode::notify, true, false, false}},
      {Ceiling{ConsentMode::notify, false, true, true, true},
       {{false, false, false, false}, ConsentMode::notify, false, false, false}},
      {core::kFallbackCeiling, {{false, false, false, false}, ConsentMode::always_ask, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(narrow_by_ceiling(all, c.ceiling), c.expected);
  auto strict = full_policy();
  strict.consent_mode = ses::ConsentMode::CONSENT_MODE_ALWAYS_ASK;
  EXPECT_EQ(narrow_by_ceiling(policy_permissions(strict), Ceiling{ConsentMode::notify, true, true, true, true}).consent_mode,
            ConsentMode::always_ask);

  Fixture f;
  f.state.ceiling = Ceiling{ConsentMode::ask_if_present, true, false, false, false};
  ASSERT_TRUE(verify_signed_policy(f.state, f.context, sign(full_policy())));
  EXPECT_EQ(f.state.effective->consent_mode, ConsentMode::ask_if_present);
  EXPECT_FALSE(f.state.effective->control);
}

}  // namespace
}  // namespace vq::agent

namespace vq::agent {
namespace {

TEST(GrantKeys, ParsedFromTheConfiguredEntries) {
  const std::string hex(64, 'a');
  const auto keys = parse_grant_keys({"k1:" + hex, "k2:" + std::string(63, 'a'), "k3:" + std::string(62, 'a') + "zz", "a:b:" + hex});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, "k1");
  EXPECT_EQ(keys[0].key[31], 0xAA);
  EXPECT_EQ(keys[1].id, "a:b");
  EXPECT_EQ(find_grant_key(keys, "k1"), &keys[0]);
  EXPECT_EQ(find_grant_key(keys, "K1"), nullptr);
}

}  // namespace
}  // namespace vq::agent
