// The helper's X display on a private server: while the display request is held the screen
// saver does not start however long nobody types, and once it is dropped the screen saver comes
// back; an active screen saver is the lock of the helper's session.
#include <gtest/gtest.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vq-helper/console_presence.hpp"
#include "vq-helper/display_power.hpp"
#include "xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using vq::media::testing::Xvfb;

class Saver {
 public:
  explicit Saver(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Saver() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  // The saver starts after `seconds` without input; the idle time starts again now.
  void start_after(int16_t seconds) {
    xcb_set_screen_saver(c_, seconds, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
    xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_RESET);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void force(bool active) {
    xcb_force_screen_saver(c_, active ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  bool on() {
    auto* info = xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr);
    const bool active = info && info->state == XCB_SCREENSAVER_STATE_ON;
    free(info);
    return active;
  }
  bool on_within(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (on()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return on();
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

TEST(DisplayPower, HoldsTheScreenSaverOffUntilDropped) {
  Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  Saver saver(server.name());
  ASSERT_TRUE(saver.ok());
  // The server's saver works: one second without input starts it.
  saver.start_after(1);
  ASSERT_TRUE(saver.on_within(4s));

  saver.start_after(1);
  auto power = vq::helper::x11_display_power(server.name());
  auto request = power->display_required(vq::helper::kPowerRequestReason);
  ASSERT_NE(request, nullptr);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(saver.on()) << "the screen saver started while the display was required";

  request.reset();
  EXPECT_TRUE(saver.on_within(4s)) << "the screen saver stayed off after the request ended";
}

TEST(DisplayPower, WithoutADisplayTheSessionGoesOnWithoutIt) {
  Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  const std::string name = server.name();
  server.stop(SIGTERM);
  EXPECT_EQ(vq::helper::x11_display_power(name)->display_required(vq::helper::kPowerRequestReason), nullptr);
}

TEST(ScreenSaverLock, AnActiveScreenSaverLocksTheOwnSession) {
  using vq::helper::ConsoleLock;
  Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  Saver saver(server.name());
  ASSERT_TRUE(saver.ok());
  auto lock = vq::helper::x11_screen_saver_lock(server.name());
  EXPECT_EQ(lock->lock_state({}), ConsoleLock::unlocked);
  EXPECT_EQ(lock->lock_state("c7"), ConsoleLock::unknown) << "another session's lock is not this display's";
  saver.force(true);
  ConsoleLock seen = ConsoleLock::unknown;
  for (int i = 0; i < 30 && (seen = lock->lock_state({})) != ConsoleLock::locked; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen, ConsoleLock::locked);
  saver.force(false);
  for (int i = 0; i < 30 && (seen = lock->lock_state({})) != ConsoleLock::unlocked; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen, ConsoleLock::unlocked);
  server.stop(SIGTERM);
  EXPECT_EQ(lock->lock_state({}), ConsoleLock::unknown);
}

}  // namespace
