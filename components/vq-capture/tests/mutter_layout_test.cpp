/*
 * Checks how monitors and logical monitors are combined into a list of displays, using plain
 * values, so no desktop or bus has to run. mutter_layout takes both lists and the layout mode; the
 * first test compares ids, places, sizes and the primary flag over a table of layouts, the second
 * the connector kept with each display. The two lists are joined by connector name, so their
 * orders are independent.
 */
#include <gtest/gtest.h>

#include "vq-capture/mutter_session.hpp"

namespace vq::media {
namespace {

// The displays DisplayConfig's answer gives: ids from the monitors' order, places from the
// logical monitors, sizes from the current modes (turned and scaled as the layout mode says).
TEST(MutterLayout, DisplaysFromMonitorsAndLogicalMonitors) {
  // One layout and the displays expected from it. A size of 0 x 0 stands for a monitor without a
  // current mode.
  struct Case {
    const char* name;
    std::vector<MutterMonitor> monitors;
    std::vector<MutterLogicalMonitor> logical;
    uint32_t mode;
    std::vector<DisplayInfo> want;
  };
  // An id is the monitor's place in the list counted from 1, and skipped monitors still use up
  // theirs: with DP-1 lacking a mode, DP-2 is display 2. Sizes follow turn and scale, so 2560 x
  // 1600 at scale 2 gives 1280 x 800 in logical layout.
  const Case cases[] = {
      {"two monitors side by side, as the headless desktop of the tests has them",
       {{"Meta-0", 1280, 800}, {"Meta-1", 1024, 768}},
       {{0, 0, 1.0, 0, true, {"Meta-0"}}, {1280, 0, 1.0, 0, false, {"Meta-1"}}},
       kMutterLayoutLogical,
       {{1, 0, 0, 1280, 800, true}, {2, 1280, 0, 1024, 768, false}}},
      {"ids follow the monitors, not the order of the logical monitors",
       {{"DP-1", 1920, 1080}, {"HDMI-1", 1280, 1024}},
       {{1920, 0, 1.0, 0, false, {"HDMI-1"}}, {0, 0, 1.0, 0, true, {"DP-1"}}},
       kMutterLayoutLogical,
       {{1, 0, 0, 1920, 1080, true}, {2, 1920, 0, 1280, 1024, false}}},
      {"a monitor turned by a quarter swaps its sides",
       {{"DP-1", 1920, 1080}},
       {{0, 0, 1.0, 1, true, {"DP-1"}}},
       kMutterLayoutLogical,
       {{1, 0, 0, 1080, 1920, true}}},
      {"logical layout divides by the scale; physical layout keeps the pixels",
       {{"eDP-1", 2560, 1600}},
       {{0, 0, 2.0, 0, true, {"eDP-1"}}},
       kMutterLayoutLogical,
       {{1, 0, 0, 1280, 800, true}}},
      {"physical layout",
       {{"eDP-1", 2560, 1600}},
       {{0, 0, 2.0, 0, true, {"eDP-1"}}},
       kMutterLayoutPhysical,
       {{1, 0, 0, 2560, 1600, true}}},
      {"a mirrored logical monitor is one display, named by its first monitor with a mode",
       {{"DP-1", 0, 0}, {"DP-2", 1920, 1080}, {"DP-3", 1920, 1080}},
       {{0, 0, 1.0, 0, true, {"DP-1", "DP-2", "DP-3"}}},
       kMutterLayoutLogical,
       {{2, 0, 0, 1920, 1080, true}}},
      {"a monitor without a current mode, or a logical monitor naming none we know, shows nothing",
       {{"DP-1", 0, 0}, {"DP-2", 800, 600}},
       {{0, 0, 1.0, 0, true, {"DP-1"}}, {0, 0, 1.0, 0, false, {"DP-9"}}, {-800, 0, 1.0, 0, false, {"DP-2"}}},
       kMutterLayoutLogical,
       {{2, -800, 0, 800, 600, false}}},
  };
  for (const auto& c : cases) {
    std::vector<DisplayInfo> got;
    // Only the public description is compared here; the connector has its own test.
    for (const auto& d : mutter_layout(c.monitors, c.logical, c.mode)) got.push_back(d.info);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(MutterLayout, EachDisplayKeepsTheConnectorItIsRecordedBy) {
  // The logical monitors are given in reverse, so a result that followed their order would swap
  // the connectors.
  const auto displays = mutter_layout({{"Meta-0", 1280, 800}, {"Meta-1", 1024, 768}},
                                      {{1280, 0, 1.0, 0, false, {"Meta-1"}}, {0, 0, 1.0, 0, true, {"Meta-0"}}},
                                      kMutterLayoutLogical);
  // Stops the test if the count is wrong, since the lines below index both entries.
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].connector, "Meta-0");
  EXPECT_EQ(displays[1].connector, "Meta-1");
}

}  // namespace
}  // namespace vq::media
