// The kill hotkey on a real X server (a private Xvfb): the choice when another client holds a
// combination, presses of another program counted, presses of the session's injector not.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vq-input/kill_hotkey.hpp"
#include "vq-input/x11_injector.hpp"
#include "xvfb.hpp"

namespace vq::input {
namespace {

using namespace std::chrono_literals;

// Another program on the display: it may hold a combination, and types through XTEST itself.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }

  xcb_keycode_t key(std::uint32_t sym) {
    const xcb_setup_t* s = xcb_get_setup(c_);
    const int count = s->max_keycode - s->min_keycode + 1;
    auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, s->min_keycode, std::uint8_t(count)), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    for (int k = 0; k < count && !found; ++k)
      for (int l = 0; l < r->keysyms_per_keycode; ++l)
        if (syms[k * r->keysyms_per_keycode + l] == sym) found = xcb_keycode_t(s->min_keycode + k);
    std::free(r);
    return found;
  }
  bool grab(std::uint32_t sym, std::uint16_t mods) {
    auto* e = xcb_request_check(c_, xcb_grab_key_checked(c_, 0, root_, mods, key(sym), XCB_GRAB_MODE_ASYNC,
                                                         XCB_GRAB_MODE_ASYNC));
    std::free(e);
    return e == nullptr;
  }
  // Ctrl+Alt+Shift and the key, pressed and released.
  void type_combination(std::uint32_t sym) {
    const xcb_keycode_t keys[] = {key(0xffe3), key(0xffe9), key(0xffe1), key(sym)};
    for (auto k : keys) xcb_test_fake_input(c_, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, root_, 0, 0, 0);
    for (int i = 3; i >= 0; --i) xcb_test_fake_input(c_, XCB_KEY_RELEASE, keys[i], XCB_CURRENT_TIME, root_, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

struct Presses {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  int settled() {
    std::lock_guard lock(mutex);
    return count;
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

class KillHotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.name().empty()) << "Xvfb did not start"; }
  media::testing::Xvfb server_{320, 240};
};

TEST_F(KillHotkeyX11, TakesTheFirstFreeCombinationAndCountsOnlyThePersonsPresses) {
  OtherClient other(server_.name());
  // Another program holds Ctrl+Alt+Shift+X: F12 is chosen.
  ASSERT_TRUE(other.grab(0x78, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1));
  auto marks = std::make_shared<InjectionMarks>();
  Presses presses;
  auto hotkey = KillHotkey::start({server_.name(), [&] { presses.add(); }, marks});
  EXPECT_EQ(hotkey->choice(), (HotkeyChoice{1, true}));
  EXPECT_EQ(hotkey->label(), "Ctrl+Alt+Shift+F12");
  ASSERT_TRUE(marks->current());

  // The session's injector types the combination: its presses are marked and do nothing.
  X11InjectorOptions o;
  o.display_name = server_.name();
  o.own_windows = std::make_shared<OwnWindows>();
  o.injection_marks = marks;
  auto injector = make_x11_input_injector(o);
  for (std::uint32_t usage : {0xE0u, 0xE2u, 0xE1u, 0x45u}) ASSERT_TRUE(injector->inject_input(step::Key{usage, true}).ok());
  for (std::uint32_t usage : {0x45u, 0xE1u, 0xE2u, 0xE0u}) ASSERT_TRUE(injector->inject_input(step::Key{usage, false}).ok());
  // Another program types it once (XTEST too, but not the session's injector): that is the
  // person. Had the injected press counted, a second press would land after this wait.
  other.type_combination(0xffc9);
  ASSERT_TRUE(presses.wait_for(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(presses.settled(), 1);
  // Each later press of the person counts once.
  other.type_combination(0xffc9);
  ASSERT_TRUE(presses.wait_for(2));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(presses.settled(), 2);

  // Once the hotkey is gone its marks are withdrawn and its grab is free again.
  hotkey.reset();
  EXPECT_FALSE(marks->current());
  EXPECT_TRUE(other.grab(0xffc9, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1));
}

TEST_F(KillHotkeyX11, NoHotkeyWhenEveryCombinationIsHeldOrThereIsNoDisplay) {
  OtherClient other(server_.name());
  for (std::uint32_t sym : {0x78u, 0xffc9u, 0xff57u})
    ASSERT_TRUE(other.grab(sym, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK));
  auto hotkey = KillHotkey::start({server_.name(), [] {}, std::make_shared<InjectionMarks>()});
  EXPECT_EQ(hotkey->choice(), HotkeyChoice{});
  EXPECT_EQ(hotkey->label(), std::nullopt);

  auto nowhere = KillHotkey::start({":9999", [] {}, std::make_shared<InjectionMarks>()});
  EXPECT_EQ(nowhere->label(), std::nullopt);
}

}  // namespace
}  // namespace vq::input
