#include "share_session.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "vq-proto/wire.hpp"

namespace vq::share {
namespace {

using engine::CustomerSessionState;
using engine::GrantRecord;

// A signing key of the organization's, and the grants it signs.
class Signer {
 public:
  explicit Signer(std::string key_id) : key_id_(std::move(key_id)) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  app::VerifyingKey verifying_key() const {
    app::TrustedKey trusted{key_id_, {}};
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), trusted.public_key.data(), &len);
    return std::move(app::next_verifying_key(trusted).value());
  }
  ses::SignedGrant sign(const ses::Grant& grant) const {
    ses::SignedGrant out;
    out.grant = proto::encode_message(grant);
    out.signature.resize(64);
    std::size_t len = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), out.signature.data(), &len, out.grant.data(), out.grant.size());
    out.key_id = key_id_;
    return out;
  }

 private:
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

ses::Grant full_grant(const std::string& participant) {
  ses::Grant g;
  g.session_id = "s1";
  g.participant_id = participant;
  g.can_view = g.can_control = true;
  g.issued_at = 1'700'000'000'000;
  g.expires_at = g.issued_at + 600'000;
  g.can_transfer_files = g.can_hide_screen = g.can_record = g.can_hear = g.can_see_windows = true;
  return g;
}

struct GrantRig {
  Signer org{"org"};
  std::vector<app::VerifyingKey> keys{org.verifying_key()};
  CustomerSessionState state;
  GrantRig() { state.session.grants.emplace(); }
  std::size_t apply(const ses::GrantUpdate& update, std::uint64_t now = 5'000) {
    return apply_grant_update(state, update, "s1", keys, now);
  }
};

// Only a grant this session's trusted key signed, as received, and that makes sense, counts.
TEST(ShareGrants, OnlyWellSignedGrantsForThisSessionAreTaken) {
  struct Case {
    const char* what;
    std::function<void(ses::SignedGrant&, Signer&, Signer&)> spoil;
    bool taken;
  };
  const Case cases[] = {
      {"well signed", [](auto&, auto&, auto&) {}, true},
      {"unknown key id", [](ses::SignedGrant& s, auto&, auto&) { s.key_id = "other"; }, false},
      {"short signature", [](ses::SignedGrant& s, auto&, auto&) { s.signature.pop_back(); }, false},
      {"flipped signature bit", [](ses::SignedGrant& s, auto&, auto&) { s.signature[10] ^= 1; }, false},
      {"grant bytes changed after signing", [](ses::SignedGrant& s, auto&, auto&) { s.grant.back() ^= 1; }, false},
      {"signed by a stranger under our key id",
       [](ses::SignedGrant& s, auto&, Signer& stranger) { s.signature = stranger.sign(full_grant("a")).signature; },
       false},
      {"another session",
       [](ses::SignedGrant& s, Signer& org, auto&) {
         auto g = full_grant("a");
         g.session_id = "s2";
         s = org.sign(g);
       },
       false},
      {"expires when issued",
       [](ses::SignedGrant& s, Signer& org, auto&) {
         auto g = full_grant("a");
         g.expires_at = g.issued_at;
         s = org.sign(g);
       },
       false},
      {"not a grant", [](ses::SignedGrant& s, Signer& org, auto&) {
         s.grant = {0xff, 0xff, 0xff};
         s.signature = org.sign(full_grant("a")).signature;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GrantRig rig;
    Signer stranger("org");
    ses::GrantUpdate update;
    update.grants.push_back(rig.org.sign(full_grant("a")));
    c.spoil(update.grants[0], rig.org, stranger);
    EXPECT_EQ(rig.apply(update), c.taken ? 1u : 0u);
    EXPECT_EQ(rig.state.session.grants->grants.count("a"), c.taken ? 1u : 0u);
  }
}

TEST(ShareGrants, AGrantCountsAtMostAMinuteAndMapsItsRights) {
  GrantRig rig;
  auto view_only = full_grant("v");
  view_only.can_control = false;
  auto short_one = full_grant("s");
  short_one.expires_at = short_one.issued_at + 10'000;
  ses::GrantUpdate update;
  update.grants = {rig.org.sign(full_grant("a")), rig.org.sign(view_only), rig.org.sign(short_one)};
  ASSERT_EQ(rig.apply(update, 5'000), 3u);
  const auto& grants = rig.state.session.grants->grants;
  EXPECT_EQ(grants.at("a"), (GrantRecord{65'000, 0x1f, true, true}));
  // Hiding the screen needs control as well.
  EXPECT_EQ(grants.at("v"), (GrantRecord{65'000, 0x1d, true, false}));
  EXPECT_EQ(grants.at("s").expires_at, 15'000u);
}

TEST(ShareGrants, RevocationsComeFirstAndWinOverAGrantInTheSameUpdate) {
  GrantRig rig;
  ASSERT_TRUE(engine::record_consent(*rig.state.session.grants, "a", true).ok());
  ses::GrantUpdate first;
  first.grants = {rig.org.sign(full_grant("a")), rig.org.sign(full_grant("b"))};
  ASSERT_EQ(rig.apply(first), 2u);
  ses::GrantUpdate second;
  second.revoked_participant_ids = {"a"};
  second.grants = {rig.org.sign(full_grant("a"))};
  EXPECT_EQ(rig.apply(second), 0u);
  EXPECT_EQ(rig.state.session.grants->grants.count("a"), 0u);
  EXPECT_EQ(rig.state.session.grants->consents.count("a"), 0u);
  EXPECT_EQ(rig.state.session.grants->grants.count("b"), 1u);
  // A closed table takes nothing more.
  engine::close_grant_table(*rig.state.session.grants);
  EXPECT_EQ(rig.apply(first), 0u);
}

TEST(ShareSnapshot, KeepsPendingAndApprovedTechniciansAndTheSessionsSettings) {
  CustomerSessionState state;
  state.session.grants.emplace();
  ASSERT_TRUE(engine::record_consent(*state.session.grants, "gone", false).ok());
  ses::SessionSnapshot snap;
  snap.clipboard_allowed = true;
  snap.input_policy = ::velmarquin::input::v1::InputPolicy::INPUT_POLICY_FREE_FOR_ALL;
  auto add = [&](std::string id, ses::ParticipantKind kind, ses::ParticipantStatus status, bool online) {
    ses::Participant p;
    p.participant_id = std::move(id);
    p.kind = kind;
    p.status = status;
    p.online = online;
    snap.participants.push_back(p);
  };
  add("me", ses::ParticipantKind::PARTICIPANT_KIND_CUSTOMER, ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED, true);
  add("t2", ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN, ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED, false);
  add("t1", ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN, ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING, true);
  add("gone", ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN, ses::ParticipantStatus::PARTICIPANT_STATUS_LEFT, true);
  apply_session_snapshot(state, snap);
  ASSERT_EQ(state.session.participants.size(), 2u);
  EXPECT_EQ(state.session.participants[0].id, "t2");
  EXPECT_FALSE(state.session.participants[0].online);
  EXPECT_EQ(state.session.participants[1].id, "t1");
  EXPECT_TRUE(state.clipboard_allowed);
  EXPECT_FALSE(state.file_transfer_allowed);
  EXPECT_TRUE(state.free_for_all);
  EXPECT_EQ(state.session.grants->consents.count("gone"), 0u);
}

TEST(ShareSnapshot, SignalsAreTakenOnlyFromTheSessionsTechnicians) {
  CustomerSessionState state;
  state.session.participants = {{"t1", true}, {"t2", false}};
  EXPECT_TRUE(from_session_technician(state, "t1"));
  EXPECT_TRUE(from_session_technician(state, "t2"));
  EXPECT_FALSE(from_session_technician(state, "stranger"));
  EXPECT_FALSE(from_session_technician(state, ""));
}

// Waits of 1, 2, 4, then 8 s after a lost connection, until 120 s have passed since the loss;
// the server's refusals to take the session back end it.
TEST(ShareReconnect, BacksOffAndGivesUpAfterTwoMinutes) {
  using std::chrono::seconds;
  const struct {
    std::uint32_t attempts;
    seconds since_lost;
    std::optional<seconds> wait;
  } cases[] = {
      {0, seconds(0), seconds(1)},    {1, seconds(1), seconds(2)},     {2, seconds(3), seconds(4)},
      {3, seconds(7), seconds(8)},    {9, seconds(100), seconds(8)},   {40, seconds(119), seconds(8)},
      {5, seconds(120), std::nullopt}, {0, seconds(500), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reconnect_delay(c.attempts, c.since_lost), c.wait) << c.attempts;
  for (std::uint16_t code : {4403, 4409, 4410}) EXPECT_TRUE(close_ends_session(code));
  for (std::optional<std::uint16_t> code : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{1000},
                                            std::optional<std::uint16_t>{1006}, std::optional<std::uint16_t>{4401}})
    EXPECT_FALSE(close_ends_session(code));
}

}  // namespace
}  // namespace vq::share
