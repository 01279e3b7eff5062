// The person's input as the presence rule sees it: the record counts only the person's own
// events, and on an X server input injected through XTEST (as the session injects a
// technician's) never counts, although the server saw it; a display that stops answering is
// reported as not knowing.
#include <gtest/gtest.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vq-helper/local_input.hpp"
#include "xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using vq::helper::LocalInputRecord;

TEST(LocalInput, TheRecordCountsOnlyThePersonsEvents) {
  LocalInputRecord record;
  record.start(10'000, 4'000);
  EXPECT_EQ(record.idle(10'000).idle_ms, 4'000u);
  EXPECT_EQ(record.idle(10'000).input_count, 0u);
  EXPECT_TRUE(record.idle(10'000).own_input_only);
  record.event(10'200, true);  // injected
  EXPECT_EQ(record.idle(10'300).idle_ms, 4'300u);
  EXPECT_EQ(record.idle(10'300).input_count, 0u);
  record.event(10'500, false);
  EXPECT_EQ(record.idle(10'600).idle_ms, 100u);
  EXPECT_EQ(record.idle(10'600).input_count, 1u);
  LocalInputRecord early;
  early.start(1'000, 5'000);  // idle longer than the clock has run: from its start
  EXPECT_EQ(early.idle(1'000).idle_ms, 1'000u);
}

std::uint32_t saver_idle_ms(xcb_connection_t* c, xcb_window_t root) {
  auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
  const std::uint32_t idle = info ? info->ms_since_user_input : 0xFFFFFFFFu;
  std::free(info);
  return idle;
}

TEST(LocalInput, InjectedInputIsNotThePersons) {
  vq::media::testing::Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  auto source = vq::helper::x11_local_input(server.name());
  const auto first = source->idle_info();
  EXPECT_TRUE(first.own_input_only) << "the server has XInput 2";
  EXPECT_EQ(first.input_count, 0u);

  xcb_connection_t* c = xcb_connect(server.name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::this_thread::sleep_for(600ms);
  ASSERT_GE(saver_idle_ms(c, root), 500u);
  for (int i = 0; i < 5; ++i) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(10 + 20 * i), 20, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_PRESS, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  EXPECT_LT(saver_idle_ms(c, root), 400u) << "the server saw the injected input";
  std::this_thread::sleep_for(200ms);
  const auto after = source->idle_info();
  EXPECT_EQ(after.input_count, 0u) << "injected input counted as the person's";
  EXPECT_GE(after.idle_ms, first.idle_ms + 600);
  xcb_disconnect(c);

  server.kill_and_hold();  // no other test's server takes its number meanwhile
  const auto gone = source->idle_info();
  EXPECT_FALSE(gone.own_input_only);
  EXPECT_FALSE(gone.known) << "a display that cannot be read tells nothing of the person";
}

}  // namespace
