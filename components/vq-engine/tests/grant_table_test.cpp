/*
 * Checks that a participant's rights need both a recorded consent and an unexpired grant, and that
 * the table's binding and closing limit who may consent. The tests call free functions on a
 * GrantTable: record_consent fills the consents and may bind the table, check_grant_rights
 * combines them with the grants at a given time, and close_grant_table ends both. Grants are
 * written straight into the map, so each test controls their expiry and flags.
 */
#include <gtest/gtest.h>

#include "vq-engine/grant_table.hpp"

namespace vq::engine {
namespace {

// One row of the table below; `expected` lists view first, then control. Control needs the flag in
// both consent and grant, and a grant without view gives neither right.
struct RightsCase {
  const char* name;
  bool consent;
  bool consent_control;
  bool grant;
  bool can_view;
  bool can_control;
  // The grant counts only while now is below this value: with 5000 it holds at 4999 and is gone at
  // 5000.
  std::uint64_t expires_at;
  std::uint64_t now;
  GrantRights expected;
};

TEST(GrantTableRights, ConsentAndGrantTogether) {
  const RightsCase cases[] = {
      {"both with control", true, true, true, true, true, 5000, 4999, {true, true}},
      {"grant but no consent", false, false, true, true, true, 5000, 10, {false, false}},
      {"consent but no grant", true, true, false, false, false, 0, 10, {false, false}},
      {"grant without control", true, true, true, true, false, 5000, 10, {true, false}},
      {"consent without control", true, false, true, true, true, 5000, 10, {true, false}},
      {"grant without view", true, true, true, false, true, 5000, 10, {false, false}},
      {"grant expires exactly now", true, true, true, true, true, 5000, 5000, {false, false}},
      {"grant expired", true, true, true, true, true, 5000, 6000, {false, false}},
  };
  for (const auto& c : cases) {
    // A fresh table for each row, so no consent or grant carries over.
    GrantTable table;
    if (c.consent) {
      ASSERT_TRUE(record_consent(table, "tech", c.consent_control).ok());
    }
    if (c.grant) table.grants["tech"] = GrantRecord{c.expires_at, 0, c.can_view, c.can_control};
    EXPECT_EQ(check_grant_rights(table, "tech", c.now), c.expected) << c.name;
    // Rights belong to one id: another participant gets nothing from the same table.
    EXPECT_EQ(check_grant_rights(table, "other", c.now), GrantRights{}) << c.name;
  }
}

TEST(GrantTableConsent, BindingDecidesWhoMayConsent) {
  GrantTable none(GrantBinding::none);
  EXPECT_TRUE(record_consent(none, "a", false).ok());
  EXPECT_TRUE(record_consent(none, "b", true).ok());
  EXPECT_EQ(none.binding, GrantBinding::none);

  GrantTable unbound(GrantBinding::unbound);
  EXPECT_TRUE(record_consent(unbound, "a", false).ok());
  // The first consent turns an unbound table into a bound one, for that participant only.
  EXPECT_EQ(unbound.binding, GrantBinding::bound);
  EXPECT_EQ(unbound.bound_to, "a");
  auto second = record_consent(unbound, "b", true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ConsentRefusal::bound_to_other);
  // A refused consent must leave no entry behind.
  EXPECT_EQ(unbound.consents.count("b"), 0u);
  // The bound participant may change its own consent; ids compare byte for byte.
  EXPECT_TRUE(record_consent(unbound, "a", true).ok());
  EXPECT_TRUE(unbound.consents.at("a").control);
  EXPECT_FALSE(record_consent(unbound, "A", true).ok());
}

TEST(GrantTableConsent, ClosedTableRefusesAndAnswersNo) {
  GrantTable table;
  ASSERT_TRUE(record_consent(table, "a", true).ok());
  table.grants["a"] = GrantRecord{1000, 0xff, true, true};
  // Shows that control was there before closing, so the refusal afterwards can only come from the
  // close.
  ASSERT_TRUE(check_grant_rights(table, "a", 1).may_control);
  close_grant_table(table);
  EXPECT_EQ(check_grant_rights(table, "a", 1), GrantRights{});
  auto again = record_consent(table, "a", true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ConsentRefusal::closed);
  EXPECT_TRUE(table.consents.empty());
  EXPECT_TRUE(table.grants.empty());
  // A grant put back after closing still counts for nothing.
  table.grants["a"] = GrantRecord{1000, 0xff, true, true};
  EXPECT_EQ(check_grant_rights(table, "a", 1), GrantRights{});
}

}  // namespace
}  // namespace vq::engine
