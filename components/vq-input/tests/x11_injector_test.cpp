// Injection into a real X server (a private Xvfb): a client window records what arrives.
#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "event_recorder.hpp"
#include "vq-input/hid_keys.hpp"
#include "vq-input/x11_injector.hpp"
#include "vq-input/xtest_source.hpp"
#include "xvfb.hpp"

namespace vq::input {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::RecordedEvent;
using Kind = RecordedEvent::Kind;

constexpr unsigned kW = 640, kH = 480;

// A lock the test turns on and off.
struct SwitchLock : media::SessionLock {
  explicit SwitchLock(std::shared_ptr<std::atomic<bool>> l) : locked(std::move(l)) {}
  media::LockState lock_state() override { return *locked ? media::LockState::Locked : media::LockState::Unlocked; }
  std::shared_ptr<std::atomic<bool>> locked;
};

class X11Injection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new media::testing::Xvfb(kW, kH); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_->name().empty()) GTEST_FAIL() << "Xvfb did not start";
    std::string why;
    recorder_ = EventRecorder::open(server_->name(), 0, 0, kW, kH, &why);
    ASSERT_TRUE(recorder_) << why;
    injector_ = make_injector();
  }
  void TearDown() override {
    injector_.reset();
    recorder_.reset();
  }

  std::unique_ptr<InputInjector> make_injector() {
    X11InjectorOptions o;
    o.display_name = server_->name();
    o.own_windows = own_;
    o.make_lock = [locked = locked_] { return std::make_unique<SwitchLock>(locked); };
    return make_x11_input_injector(std::move(o));
  }

  void inject(const InjectStep& step) {
    auto r = injector_->inject_input(step);
    ASSERT_TRUE(r.ok()) << r.error().context << " " << r.error().code;
  }

  // Every event that arrives within a short while, motion left out unless asked for.
  std::vector<RecordedEvent> arrived(bool with_motion = false) {
    std::vector<RecordedEvent> out;
    while (auto e = recorder_->next(150ms))
      if (with_motion || e->kind != Kind::motion) out.push_back(*e);
    return out;
  }

  // The next `n` events other than motion, each waited for up to 2 s.
  std::vector<RecordedEvent> take(std::size_t n) {
    std::vector<RecordedEvent> out;
    while (out.size() < n) {
      auto e = recorder_->next(2000ms);
      if (!e) break;
      if (e->kind != Kind::motion) out.push_back(*e);
    }
    return out;
  }

  std::string typed() {
    std::string out;
    for (const auto& e : arrived())
      if (e.kind == Kind::key_press) out += e.text;
    return out;
  }

  static media::testing::Xvfb* server_;
  std::shared_ptr<OwnWindows> own_ = std::make_shared<OwnWindows>();
  std::shared_ptr<std::atomic<bool>> locked_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<EventRecorder> recorder_;
  std::unique_ptr<InputInjector> injector_;
};
media::testing::Xvfb* X11Injection::server_ = nullptr;

TEST_F(X11Injection, MovesLandOnThePixelOfTheTargetDisplay) {
  const struct {
    std::optional<DisplayRect> target;
    std::uint16_t x, y;
    std::int32_t px, py;
  } rows[] = {
      {std::nullopt, 65535, 65535, kW - 1, kH - 1},  // the primary display: the whole screen
      {std::nullopt, 0, 0, 0, 0},
      {std::nullopt, 32768, 32768, 320, 240},
      {DisplayRect{100, 50, 400, 300}, 65535, 0, 499, 50},
      {DisplayRect{100, 50, 400, 300}, 0, 65535, 100, 349},
  };
  for (const auto& r : rows) {
    injector_->set_input_target(r.target);
    inject(step::PointerMove{r.x, r.y, 7});
    const auto events = arrived(true);
    ASSERT_FALSE(events.empty()) << r.x << "," << r.y;
    EXPECT_EQ(events.back().kind, Kind::motion);
    EXPECT_EQ(events.back().x, r.px);
    EXPECT_EQ(events.back().y, r.py);
    EXPECT_TRUE(events.back().injected);
  }
}

TEST_F(X11Injection, ButtonsAndWheelArrive) {
  inject(step::PointerMove{32768, 32768, 0});
  for (std::uint32_t b = 1; b <= 5; ++b) {
    inject(step::PointerButton{b, true});
    inject(step::PointerButton{b, false});
  }
  inject(step::PointerButton{6, true});  // no such button: nothing
  inject(step::Wheel{0, 120});
  inject(step::Wheel{120, -240});
  std::vector<std::pair<std::uint32_t, bool>> got;
  for (const auto& e : arrived()) {
    ASSERT_TRUE(e.kind == Kind::button_press || e.kind == Kind::button_release);
    EXPECT_TRUE(e.injected);
    EXPECT_EQ(e.x, 320);
    got.emplace_back(e.button, e.kind == Kind::button_press);
  }
  const std::vector<std::pair<std::uint32_t, bool>> expected = {
      {1, true}, {1, false}, {3, true}, {3, false}, {2, true}, {2, false}, {8, true}, {8, false},
      {9, true}, {9, false},
      {5, true}, {5, false},                          // one notch down
      {4, true}, {4, false}, {4, true}, {4, false},   // two up
      {7, true}, {7, false},                          // one right
  };
  EXPECT_EQ(got, expected);
}

TEST_F(X11Injection, SwappedButtonsAreHonoured) {
  xcb_connection_t* c = recorder_->connection();
  auto set_map = [&](std::vector<std::uint8_t> map) {
    std::free(xcb_set_pointer_mapping_reply(c, xcb_set_pointer_mapping(c, std::uint8_t(map.size()), map.data()), nullptr));
  };
  std::unique_ptr<xcb_get_pointer_mapping_reply_t, decltype(&std::free)> old(
      xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr), &std::free);
  ASSERT_TRUE(old);
  std::vector<std::uint8_t> map(xcb_get_pointer_mapping_map(old.get()),
                                xcb_get_pointer_mapping_map(old.get()) + xcb_get_pointer_mapping_map_length(old.get()));
  ASSERT_GE(map.size(), 3u);
  auto swapped = map;
  std::swap(swapped[0], swapped[2]);
  set_map(swapped);
  recorder_->drain();

  inject(step::PointerButton{1, true});  // the technician's left button
  inject(step::PointerButton{1, false});
  inject(step::PointerButton{2, true});  // and right
  inject(step::PointerButton{2, false});
  const auto events = arrived();
  set_map(map);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].button, 1u) << "the left button arrives as the logical left button";
  EXPECT_EQ(events[2].button, 3u);
}

TEST_F(X11Injection, HidKeysArriveAsTheirKeySymbols) {
  const struct {
    std::uint32_t usage;
    xkb_keysym_t sym;
  } rows[] = {
      {0x04, XKB_KEY_a},         {0x1D, XKB_KEY_z},         {0x1E, XKB_KEY_1},
      {0x28, XKB_KEY_Return},    {0x29, XKB_KEY_Escape},    {0x2A, XKB_KEY_BackSpace},
      {0x2B, XKB_KEY_Tab},       {0x2C, XKB_KEY_space},     {0x31, XKB_KEY_backslash},
      {0x32, XKB_KEY_backslash}, {0x3A, XKB_KEY_F1},        {0x45, XKB_KEY_F12},
      {0x46, XKB_KEY_Print},     {0x48, XKB_KEY_Pause},     {0x4A, XKB_KEY_Home},
      {0x4F, XKB_KEY_Right},     {0x52, XKB_KEY_Up},        {0x54, XKB_KEY_KP_Divide},
      {0x58, XKB_KEY_KP_Enter},  {0x64, XKB_KEY_less},      {0x65, XKB_KEY_Menu},
      {0x7F, XKB_KEY_XF86AudioMute}, {0x80, XKB_KEY_XF86AudioRaiseVolume},
      {0x81, XKB_KEY_XF86AudioLowerVolume},
      {0xE0, XKB_KEY_Control_L}, {0xE1, XKB_KEY_Shift_L},   {0xE3, XKB_KEY_Super_L},
      {0xE4, XKB_KEY_Control_R}, {0xE5, XKB_KEY_Shift_R},
  };
  for (const auto& r : rows) {
    inject(step::Key{r.usage, true});
    inject(step::Key{r.usage, false});
    const auto events = take(2);
    ASSERT_EQ(events.size(), 2u) << std::hex << r.usage;
    EXPECT_EQ(events[0].kind, Kind::key_press);
    EXPECT_EQ(events[1].kind, Kind::key_release);
    EXPECT_EQ(events[0].keysym, r.sym) << std::hex << r.usage;
    EXPECT_TRUE(events[0].injected);
  }
  // Nothing more came, and a usage that is not a key types nothing and succeeds.
  inject(step::Key{0x66, true});
  inject(step::Key{0xE8, true});
  EXPECT_TRUE(arrived().empty());
}

// Every key of the table is a key of the X server's keymap.
TEST_F(X11Injection, EveryKeyOfTheTableIsInTheKeymap) {
  xcb_connection_t* c = recorder_->connection();
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref);
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> km(
      xkb_x11_keymap_new_from_device(ctx.get(), c, xkb_x11_get_core_keyboard_device_id(c), XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  ASSERT_TRUE(km);
  for (std::uint32_t u = 0; u < 0x100; ++u) {
    const auto name = xkb_key_name(u);
    if (!name) continue;
    EXPECT_NE(xkb_keymap_key_by_name(km.get(), std::string(*name).c_str()), XKB_KEYCODE_INVALID) << *name;
  }
}

TEST_F(X11Injection, TextArrivesAsItsCharacters) {
  inject(step::Text{"aZ1 ?~"});  // on the keymap, with and without Shift
  EXPECT_EQ(typed(), "aZ1 ?~");
  inject(step::Text{"a\tb\n"});  // control characters are not typed
  EXPECT_EQ(typed(), "ab");
  // Characters the US keymap lacks come through spare key codes, repeated ones too.
  inject(step::Text{"\xd0\xb6\xe2\x82\xac\xc3\xbc\xd0\xb6\xc3\x9c"});  // ж€üжÜ
  EXPECT_EQ(typed(), "\xd0\xb6\xe2\x82\xac\xc3\xbc\xd0\xb6\xc3\x9c");
  inject(step::Text{""});
  EXPECT_TRUE(arrived().empty());

  // Caps Lock on: letters still arrive as typed.
  inject(step::Key{0x39, true});
  inject(step::Key{0x39, false});
  arrived();
  inject(step::Text{"aB\xd0\xb6\xd0\x96\xe2\x82\xac"});  // aBжЖ€, the last three not on the keymap
  EXPECT_EQ(typed(), "aB\xd0\xb6\xd0\x96\xe2\x82\xac");
  inject(step::Key{0x39, true});
  inject(step::Key{0x39, false});
  arrived();

  // The spare key codes are given back when the injector goes.
  injector_.reset();
  xcb_connection_t* c = recorder_->connection();
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref);
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> km(
      xkb_x11_keymap_new_from_device(ctx.get(), c, xkb_x11_get_core_keyboard_device_id(c), XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  ASSERT_TRUE(km);
  for (xkb_keycode_t k = xkb_keymap_min_keycode(km.get()); k <= xkb_keymap_max_keycode(km.get()); ++k) {
    for (xkb_layout_index_t l = 0; l < xkb_keymap_num_layouts_for_key(km.get(), k); ++l) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(km.get(), k, l, 0, &syms);
      EXPECT_FALSE(n == 1 && (syms[0] == XKB_KEY_Cyrillic_zhe || syms[0] == XKB_KEY_EuroSign)) << "key " << k;
    }
  }
}

// While locked only the releases of what our presses hold down reach the server, and at once:
// nothing else does, and nothing waits for the unlock.
TEST_F(X11Injection, ALockedSessionGetsOnlyTheReleasesOfWhatOurPressesHold) {
  inject(step::PointerMove{1000, 1000, 0});
  inject(step::PointerButton{1, true});
  inject(step::Key{0xE1, true});  // Shift
  inject(step::Key{0xE0, true});  // Control
  arrived();
  *locked_ = true;
  inject(step::PointerMove{30000, 30000, 0});
  inject(step::Wheel{0, 120});
  inject(step::PointerButton{3, true});
  inject(step::Key{0x04, true});
  inject(step::Text{"xyz"});
  EXPECT_TRUE(arrived(true).empty()) << "input reached the server while the session was locked";
  inject(step::Key{0xE1, false});
  inject(step::PointerButton{1, false});
  inject(step::PointerButton{3, false});  // never pressed in the server: nothing to let go
  inject(step::Key{0xE0, false});
  inject(step::Key{0xE0, true});          // pressed again while locked: not sent
  std::vector<std::pair<Kind, xkb_keysym_t>> got;
  for (const auto& e : arrived(true)) got.emplace_back(e.kind, e.kind == Kind::button_release ? e.button : e.keysym);
  const std::vector<std::pair<Kind, xkb_keysym_t>> expected = {{Kind::key_release, XKB_KEY_Shift_L},
                                                               {Kind::button_release, 1u},
                                                               {Kind::key_release, XKB_KEY_Control_L}};
  EXPECT_EQ(got, expected);

  *locked_ = false;
  inject(step::Key{0xE0, false});  // its press never went: nothing
  inject(step::Key{0x05, true});   // b
  inject(step::Key{0x05, false});
  got.clear();
  for (const auto& e : arrived()) got.emplace_back(e.kind, e.keysym);
  EXPECT_EQ(got, (std::vector<std::pair<Kind, xkb_keysym_t>>{{Kind::key_press, XKB_KEY_b}, {Kind::key_release, XKB_KEY_b}}));
}

// Turns the display's screen saver on and off as the person's idle time and input would, and
// tells whether it is on; the server's settings go back as they were when it goes.
class ScreenSaver {
 public:
  explicit ScreenSaver(xcb_connection_t* c) : c_(c) {
    xcb_set_screen_saver(c_, 600, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
  }
  ~ScreenSaver() {
    set(false);
    xcb_set_screen_saver(c_, -1, -1, XCB_BLANKING_DEFAULT, XCB_EXPOSURES_DEFAULT);
    sync();
  }
  void set(bool on) {
    xcb_force_screen_saver(c_, on ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
    sync();
  }
  bool on() {
    auto* info = xcb_screensaver_query_info_reply(
        c_, xcb_screensaver_query_info(c_, xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root), nullptr);
    const bool result = info && info->state == XCB_SCREENSAVER_STATE_ON;
    std::free(info);
    return result;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
};

// How many keys are down in the X server.
int keys_down(xcb_connection_t* c) {
  int n = 0;
  if (auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    for (const auto byte : r->keys) n += __builtin_popcount(byte);
    std::free(r);
  }
  return n;
}

// The display's own screen saver, on while the lock test still says unlocked: nothing but the
// release of a key our presses hold goes to the server, and the saver stays on behind it.
TEST_F(X11Injection, AnActiveScreenSaverIsNeverEndedByInjection) {
  ScreenSaver saver(recorder_->connection());
  inject(step::Key{0xE1, true});
  arrived();
  saver.set(true);
  ASSERT_TRUE(saver.on()) << "the test server's screen saver does not come on";

  inject(step::PointerMove{100, 100, 0});
  inject(step::Text{"a"});
  inject(step::Key{0x05, true});
  EXPECT_TRUE(arrived(true).empty());
  inject(step::Key{0xE1, false});
  const auto released = take(1);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].kind, Kind::key_release);
  EXPECT_EQ(released[0].keysym, XKB_KEY_Shift_L);
  EXPECT_TRUE(saver.on()) << "an injection ended the screen saver";
  EXPECT_EQ(keys_down(recorder_->connection()), 0);

  saver.set(false);  // the person's own input ends it
  inject(step::Key{0x05, false});  // its press never went
  inject(step::Key{0x05, true});
  const auto events = take(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::key_press);
  EXPECT_EQ(events[0].keysym, XKB_KEY_b);
  inject(step::Key{0x05, false});
}

// The technician holds Enter over the person's window; the screen saver or the lock comes on; the
// technician lets go during it. The release reaches the server at once, so that the key does not
// go on repeating into whatever has the focus: nothing at all arrives after it, before or after the
// unlock, however long the saver or lock lasted.
TEST_F(X11Injection, AKeyLetGoDuringTheSaverOrLockStopsThere) {
  xcb_connection_t* c = recorder_->connection();
  ScreenSaver saver(c);
  recorder_->focus();
  // The server repeats a key held down (the fixture would be blind to the fault without it).
  inject(step::Key{0x04, true});
  std::this_thread::sleep_for(900ms);
  inject(step::Key{0x04, false});
  int presses = 0;
  for (const auto& e : arrived()) presses += e.kind == Kind::key_press;
  ASSERT_GT(presses, 1) << "the test server does not repeat a held key";

  for (const bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "the lock" : "the screen saver");
    const auto set = [&](bool on) { lock ? (void)(*locked_ = on) : saver.set(on); };
    inject(step::Key{0x28, true});  // Enter, held
    ASSERT_EQ(take(1).size(), 1u);
    set(true);
    std::this_thread::sleep_for(100ms);
    inject(step::Key{0x28, false});  // let go during it
    EXPECT_EQ(keys_down(c), 0) << "the release did not reach the server";
    if (!lock) {
      EXPECT_TRUE(saver.on()) << "the release ended the screen saver";
    }
    (void)arrived();  // the release
    std::this_thread::sleep_for(900ms);  // past the delay of the server's repeats (660 ms)
    set(false);
    std::vector<RecordedEvent> after;
    const auto until = std::chrono::steady_clock::now() + 800ms;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto e = recorder_->next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (e && e->kind != Kind::motion) after.push_back(*e);
    }
    EXPECT_TRUE(after.empty()) << after.size() << " events reached the person's window after the technician let go";
    if (keys_down(c) != 0) inject(step::Key{0x05, true});  // an injector of old lets go at the next step
    inject(step::Key{0x05, false});
    (void)arrived();
  }
}

TEST_F(X11Injection, PressesOnOurOwnWindowsAreRefused) {
  // "Our" window: a top-level over the middle of the recorder, with a child inside it.
  xcb_connection_t* c = xcb_connect(server_->name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t ours = xcb_generate_id(c), inner = xcb_generate_id(c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, ours, screen->root, 200, 200, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, inner, ours, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &values[1]);
  xcb_map_window(c, inner);
  xcb_map_window(c, ours);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  own_->add(ours);
  auto presses_at_ours = [&] {
    int n = 0;
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const auto type = e->response_type & 0x7f;
      n += type == XCB_BUTTON_PRESS || type == XCB_KEY_PRESS;
      std::free(e);
    }
    return n;
  };

  // (300, 250) is inside ours; (230, 230) inside its child.
  const std::uint16_t x = std::uint16_t(300 * 65535 / (kW - 1)), y = std::uint16_t(250 * 65535 / (kH - 1));
  inject(step::PointerMove{x, y, 0});
  inject(step::PointerButton{1, true});
  inject(step::PointerButton{1, false});
  inject(step::PointerMove{std::uint16_t(230 * 65535 / (kW - 1)), std::uint16_t(230 * 65535 / (kH - 1)), 0});
  inject(step::PointerButton{3, true});
  inject(step::PointerButton{3, false});
  EXPECT_EQ(presses_at_ours(), 0);
  EXPECT_TRUE(arrived().empty());

  // Keys while our window has the focus: refused; text too.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, ours, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  inject(step::Key{0x04, true});
  inject(step::Key{0x04, false});
  inject(step::Text{"b"});
  EXPECT_EQ(presses_at_ours(), 0);

  // Elsewhere, and with the focus back, everything goes through.
  recorder_->focus();
  inject(step::PointerMove{1000, 1000, 0});
  inject(step::PointerButton{1, true});
  inject(step::PointerButton{1, false});
  inject(step::Text{"c"});
  const auto events = arrived();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Kind::button_press);
  EXPECT_EQ(events[2].text, "c");

  // Once the window is no longer ours, presses reach it.
  own_->remove(ours);
  inject(step::PointerMove{x, y, 0});
  inject(step::PointerButton{1, true});
  inject(step::PointerButton{1, false});
  EXPECT_EQ(presses_at_ours(), 1);
  xcb_disconnect(c);
}

// A key held while the focus comes to one of our windows (the focus following the pointer, or
// given to it): the next step lets the key go, so that its repeats stop there; the technician's
// own release of it later is dropped, and keys work as before once the focus is elsewhere.
TEST_F(X11Injection, AKeyHeldWhenTheFocusComesToOurWindowIsLetGo) {
  xcb_connection_t* c = xcb_connect(server_->name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t ours = xcb_generate_id(c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, ours, screen->root, 200, 200, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, ours);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  own_->add(ours);

  recorder_->focus();
  inject(step::Key{0x28, true});  // Enter, held over another window
  EXPECT_EQ(keys_down(c), 1);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, ours, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  inject(step::PointerMove{1000, 1000, 0});
  EXPECT_EQ(keys_down(c), 0) << "the held key was let go";
  inject(step::Key{0x28, false});
  EXPECT_EQ(keys_down(c), 0);

  recorder_->focus();
  (void)arrived();
  inject(step::Key{0x04, true});
  inject(step::Key{0x04, false});
  EXPECT_EQ(typed(), "a");
  EXPECT_EQ(keys_down(c), 0);
  xcb_disconnect(c);
}

// Injected events come from an XTEST device; the person's devices and the masters do not count
// as such, an unknown device does.
TEST_F(X11Injection, TheXTestSourceIsToldApart) {
  xcb_connection_t* c = recorder_->connection();
  std::unique_ptr<xcb_input_xi_query_device_reply_t, decltype(&std::free)> all(
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr), &std::free);
  ASSERT_TRUE(all);
  int xtest = 0;
  for (auto it = xcb_input_xi_query_device_infos_iterator(all.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string name(xcb_input_xi_device_info_name(it.data), std::size_t(xcb_input_xi_device_info_name_length(it.data)));
    const bool master = it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ||
                        it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD;
    const bool named = is_xtest_device_name(name);
    xtest += named;
    EXPECT_EQ(is_xtest_source(c, it.data->deviceid), master || named) << name;
  }
  EXPECT_EQ(xtest, 2);
  EXPECT_TRUE(is_xtest_source(c, 250));  // no such device
  EXPECT_TRUE(is_xtest_source(nullptr, 5));

  inject(step::PointerMove{5000, 5000, 0});
  inject(step::Key{0x04, true});
  inject(step::Key{0x04, false});
  const auto events = arrived(true);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_TRUE(e.injected);

  EXPECT_TRUE(is_xtest_device_name("Virtual core XTEST pointer"));
  EXPECT_TRUE(is_xtest_device_name("Virtual core XTEST keyboard"));
  EXPECT_FALSE(is_xtest_device_name("Virtual core pointer"));
  EXPECT_FALSE(is_xtest_device_name("XTEST pointer"));
  EXPECT_FALSE(is_xtest_device_name("Logitech USB Receiver"));
}

TEST(X11InjectionWithoutAServer, EveryStepFails) {
  X11InjectorOptions o;
  o.display_name = ":999";
  auto injector = make_x11_input_injector(std::move(o));
  injector->set_input_target(std::nullopt);
  const auto moved = injector->inject_input(step::PointerMove{1, 1, 0});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().context, "no X display");
  EXPECT_FALSE(injector->inject_input(step::Text{"a"}).ok());
}

}  // namespace
}  // namespace vq::input
