// The helper's X display on a private server: while the display request is held the screen
// saver does not start however long nobody types, and once it is dropped the screen saver comes
// back; an active screen saver is the lock of the helper's session, and so is logind's lock hint
// of that session (a stand-in logind on a private bus).
#include <gtest/gtest.h>

#include <systemd/sd-login.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "vq-helper/console_presence.hpp"
#include "vq-helper/display_power.hpp"
#include "fake_logind.hpp"
#include "private_bus.hpp"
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
  server.kill_and_hold();  // no other test's server takes its number meanwhile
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
  server.kill_and_hold();  // no other test's server takes its number meanwhile
  EXPECT_EQ(lock->lock_state({}), ConsoleLock::unknown);
}

// Asks `lock` for its own session until it answers `want` (for at most 10 s), then for 300 ms
// more, answering the last state.
vq::helper::ConsoleLock settled(vq::helper::ConsoleLockSource& lock, vq::helper::ConsoleLock want) {
  auto state = lock.lock_state({});
  for (auto end = std::chrono::steady_clock::now() + 10s; state != want && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    state = lock.lock_state({});
  }
  for (auto end = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    state = lock.lock_state({});
  }
  return state;
}

// The helper's lock source: the screen saver of its display beside logind's lock hint of its
// session. Either one locked is locked; otherwise the screen saver decides, so both unknown is
// unknown.
TEST(ConsoleLock, TheScreenSaverBesideLogindsLockHint) {
  using vq::helper::ConsoleLock;
  using vq::media::testing::FakeLogind;
  using vq::media::testing::PrivateBus;
  using vq::media::testing::SessionIdVariable;
  using vq::media::testing::SystemBusAddress;
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  SystemBusAddress system_bus(bus.address());
  Xvfb server(320, 240);
  ASSERT_FALSE(server.name().empty());
  Saver saver(server.name());
  ASSERT_TRUE(saver.ok());
  Xvfb gone_server(320, 240);
  ASSERT_FALSE(gone_server.name().empty());
  const std::string gone = gone_server.name();
  gone_server.kill_and_hold();  // no other server takes its number while the test runs
  FakeLogind logind(bus.address(), "c7", false);
  ASSERT_TRUE(logind.ready());

  enum class Screen { off, on, unreachable };
  enum class Hint { unlocked, locked, unknown };
  constexpr auto U = ConsoleLock::unlocked, L = ConsoleLock::locked, K = ConsoleLock::unknown;
  struct Case {
    Screen screen;
    Hint hint;
    ConsoleLock want;
  } cases[] = {
      {Screen::off, Hint::unlocked, U},         {Screen::off, Hint::locked, L},
      {Screen::off, Hint::unknown, U},          {Screen::on, Hint::unlocked, L},
      {Screen::on, Hint::locked, L},            {Screen::on, Hint::unknown, L},
      {Screen::unreachable, Hint::unlocked, K}, {Screen::unreachable, Hint::locked, L},
      {Screen::unreachable, Hint::unknown, K},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "screen " << int(c.screen) << ", hint " << int(c.hint));
    saver.force(c.screen == Screen::on);
    if (c.hint != Hint::unknown) {
      ASSERT_TRUE(logind.set(c.hint == Hint::locked));
    }
    // logind knows no session c8: its hint cannot be read.
    auto lock = vq::helper::x11_console_lock(c.screen == Screen::unreachable ? gone : server.name(),
                                             c.hint == Hint::unknown ? "c8" : "c7");
    EXPECT_EQ(settled(*lock, c.want), c.want);
    EXPECT_EQ(lock->lock_state("c7"), ConsoleLock::unknown) << "only the helper's own session is answered";
  }
  saver.force(false);

  // As the helper starts it: the session from $XDG_SESSION_ID.
  ASSERT_TRUE(logind.set(true));
  {
    SessionIdVariable variable;
    variable.set("c7");
    EXPECT_EQ(vq::helper::helper_logind_session(), "c7");
    auto lock = vq::helper::x11_console_lock(server.name(), vq::helper::helper_logind_session());
    EXPECT_EQ(settled(*lock, ConsoleLock::locked), ConsoleLock::locked);
    ASSERT_TRUE(logind.set(false));
    EXPECT_EQ(settled(*lock, ConsoleLock::unlocked), ConsoleLock::unlocked);
    // logind leaves: the screen saver alone decides.
    logind.leave();
    saver.force(true);
    EXPECT_EQ(settled(*lock, ConsoleLock::locked), ConsoleLock::locked);
    saver.force(false);
    EXPECT_EQ(settled(*lock, ConsoleLock::unlocked), ConsoleLock::unlocked);
  }
}

// Without $XDG_SESSION_ID (the service does not pass it) the helper follows seat0's active
// session: whatever sd-login says here, never an empty id.
TEST(ConsoleLock, TheHelpersSessionWithoutTheVariableIsTheSeatsActiveOne) {
  vq::media::testing::SessionIdVariable variable;
  variable.clear();
  char* active = nullptr;
  std::optional<std::string> seat;
  if (sd_seat_get_active("seat0", &active, nullptr) >= 0 && active && *active) seat = active;
  free(active);
  EXPECT_EQ(vq::helper::helper_logind_session(), seat);
  variable.set("");
  EXPECT_EQ(vq::helper::helper_logind_session(), seat) << "an empty variable names no session";
}

}  // namespace
