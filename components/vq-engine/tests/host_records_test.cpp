/*
 * Checks the host's records of who holds control, of the participants' check codes and of the
 * displays. Each record is a plain object that is fed a series of changes and then compared field
 * by field. Earlier calls matter: a later expectation often depends on what the object remembers
 * from them, so the steps within a test cannot be reordered.
 */
#include <gtest/gtest.h>

#include "vq-engine/host_records.hpp"

namespace vq::engine {
namespace {

TEST(LeaseRecordTest, MovesAppendControlChangesAndReleasesKeepTheirTime) {
  LeaseRecord lease;
  lease.set_lease_holder("A", 10);
  lease.set_lease_holder("B", 20);
  // Taking over from A adds two entries, the loss for A before the gain for B, so one handover
  // never shows two holders.
  EXPECT_EQ(lease.control_changes, (std::vector<ControlChange>{{"A", true}, {"A", false}, {"B", true}}));
  EXPECT_EQ(lease.holder, "B");

  lease.set_lease_holder(std::nullopt, 30);
  lease.set_lease_holder(std::nullopt, 40);  // the first release time stays
  EXPECT_EQ(lease.released_at, 30u);
  EXPECT_FALSE(lease.holder);
  lease.set_lease_holder("B", 50);  // the same holder again: no change to report
  // The release at 30 added no entry, and B's return at 50 adds none either, so the count is still
  // 3. Only the release time is cleared.
  EXPECT_EQ(lease.control_changes.size(), 3u);
  EXPECT_FALSE(lease.released_at);
  EXPECT_EQ(lease.holder, "B");

  LeaseRecord fresh;
  fresh.set_lease_holder(std::nullopt, 5);  // nobody ever held it
  EXPECT_FALSE(fresh.released_at);
  EXPECT_TRUE(fresh.control_changes.empty());
}

TEST(CheckCodesTest, FormatsSixDigitsAndMarksRenewedAndUncheckedCodes) {
  CheckCodes codes;
  struct Case {
    const char* who;
    CheckCodeChange change;
    CheckCodeEntry expected;
  };
  // All rows go into the same CheckCodes, so their order counts. The second row for "d" is marked
  // as renewed because the first one already left an entry, even though that had no code. Five or
  // seven digits give an entry without a code.
  const Case cases[] = {
      {"a", CheckCodeChange::of("123456", true), {"123 456", false, true}},
      {"b", CheckCodeChange::of("12345"), {std::nullopt, false, false}},
      {"c", CheckCodeChange::of("1234567"), {std::nullopt, false, false}},
      {"d", CheckCodeChange::no_code(), {std::nullopt, false, false}},
      {"d", CheckCodeChange::of("000111"), {"000 111", true, false}},
  };
  for (const auto& c : cases) {
    codes.set_check_code(c.who, c.change);
    EXPECT_EQ(codes.codes.at(c.who), c.expected) << c.who;
  }
  codes.set_check_code("a", CheckCodeChange::removal());
  EXPECT_EQ(codes.codes.count("a"), 0u);
  codes.set_check_code("a", CheckCodeChange::of("654321", true));
  EXPECT_TRUE(codes.codes.at("a").renewed);  // removal forgets the code, not that there was one
}

// Displays differ only in id and left edge; the last field is true for id 1 alone.
media::DisplayInfo display(std::uint32_t id, std::int32_t left = 0) {
  return media::DisplayInfo{id, left, 0, 1280, 720, id == 1};
}

TEST(MonitorsPartTest, CurrentDisplayOnlyAmongSeveralAndWindowsInListOrder) {
  MonitorsPart part;
  part.report_displays(DisplayState{{display(1)}, 1, ""});
  EXPECT_FALSE(part.current);  // one display: no current-display part
  EXPECT_EQ(part.count, 1u);

  part.set_previews_running(true);
  part.report_displays(DisplayState{{display(2, 1280), display(1)}, 2, "tech"});
  ASSERT_TRUE(part.current);
  // The leading true goes with ids that run from 1 without a gap, here 1 and 2 in reverse order.
  EXPECT_EQ(*part.current, (MonitorEntry{true, 2, 2, 1280, 0, 1280, 720}));
  EXPECT_EQ(part.switched_by, "tech");
  EXPECT_TRUE(part.previews);

  part.set_shared_windows({1, 2});
  ASSERT_EQ(part.windows.size(), 2u);
  // The set has no order of its own; the windows follow the reported list, where display 2 came
  // first.
  EXPECT_EQ(part.windows[0].id, 2u);
  EXPECT_EQ(part.windows[1].id, 1u);
  EXPECT_TRUE(part.current);  // kept

  part.report_displays(DisplayState{});  // an empty list changes nothing
  EXPECT_EQ(part.count, 2u);

  part.report_displays(DisplayState{{display(1), display(3, 1280)}, 9, ""});  // 1 and 3: not numbered
  EXPECT_FALSE(part.current);  // the current id is not listed
  // The shared ids 1 and 2 are remembered across reports. Display 2 is no longer listed and
  // display 3 was never shared, so only 1 is left.
  ASSERT_EQ(part.windows.size(), 1u);
  EXPECT_EQ(part.windows[0], (MonitorEntry{false, 2, 1, 0, 0, 1280, 720}));
}

}  // namespace
}  // namespace vq::engine
