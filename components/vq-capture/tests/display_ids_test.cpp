/*
 * Checks how outputs and monitors become the display list: an id is the place, counted from 1, of
 * the monitor's first output in the server's output list. That keeps an id stable while monitors
 * are reordered or removed. In these rows the last field is true just for the monitor at 0, 0.
 */
#include <gtest/gtest.h>

#include "x11_connection.hpp"

namespace vq::media {
namespace {

using x11::Monitor;

TEST(DisplayIds, FollowTheFirstOutputOfEachMonitor) {
  // The server's outputs, in its order: 0x41 is output 1, 0x42 output 2, 0x43 output 3.
  const std::vector<uint32_t> outputs = {0x41, 0x42, 0x43};
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::vector<DisplayInfo> want;
  };
  // Monitors without a known output are numbered on from the output count: with three outputs they
  // get 4 and 5, in monitor order.
  const Case cases[] = {
      {"listed by id, whatever the monitor order",
       {{{0x43}, 1920, 0, 1280, 1024}, {{0x41}, 0, 0, 1920, 1080}},
       {{1, 0, 0, 1920, 1080, true}, {3, 1920, 0, 1280, 1024, false}}},
      {"an output that went away leaves the others' ids alone",
       {{{0x43}, 0, 0, 800, 600}},
       {{3, 0, 0, 800, 600, true}}},
      {"a monitor on two outputs takes the first; a duplicate id is dropped",
       {{{0x42, 0x41}, 0, 0, 100, 100}, {{0x42}, 100, 0, 50, 50}},
       {{2, 0, 0, 100, 100, true}}},
      {"monitors without a known output come after the outputs",
       {{{}, -200, 0, 200, 100}, {{0x99}, 0, 0, 300, 100}},
       {{4, -200, 0, 200, 100, false}, {5, 0, 0, 300, 100, true}}},
      {"empty monitors are left out", {{{0x41}, 0, 0, 0, 768}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x11::displays_from_monitors(outputs, c.monitors), c.want) << c.name;
}

}  // namespace
}  // namespace vq::media
