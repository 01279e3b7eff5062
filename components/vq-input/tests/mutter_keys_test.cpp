#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <set>

#include "vq-input/hid_keys.hpp"
#include "vq-input/mutter_injector.hpp"
#include "vq-input/pointer_mapping.hpp"

namespace vq::input {
namespace {

// Keys go to a Wayland desktop by evdev key code: the same keys as on X11 (the XKB names of
// hid_keys), through the evdev key codes.
TEST(MutterKeys, UsagesGiveTheirEvdevKeyCodes) {
  const struct {
    std::uint32_t usage;
    std::uint32_t code;
  } rows[] = {
      {0x04, KEY_A},         {0x1D, KEY_Z},         {0x1E, KEY_1},          {0x27, KEY_0},
      {0x28, KEY_ENTER},     {0x29, KEY_ESC},       {0x2A, KEY_BACKSPACE},  {0x2B, KEY_TAB},
      {0x2C, KEY_SPACE},     {0x35, KEY_GRAVE},     {0x39, KEY_CAPSLOCK},   {0x3A, KEY_F1},
      {0x45, KEY_F12},       {0x49, KEY_INSERT},    {0x4C, KEY_DELETE},     {0x4F, KEY_RIGHT},
      {0x52, KEY_UP},        {0x53, KEY_NUMLOCK},   {0x58, KEY_KPENTER},    {0x62, KEY_KP0},
      {0x64, KEY_102ND},     {0x65, KEY_COMPOSE},   {0x68, KEY_F13},        {0x7F, KEY_MUTE},
      {0x87, KEY_RO},        {0x89, KEY_YEN},       {0xE0, KEY_LEFTCTRL},   {0xE1, KEY_LEFTSHIFT},
      {0xE2, KEY_LEFTALT},   {0xE3, KEY_LEFTMETA},  {0xE4, KEY_RIGHTCTRL},  {0xE6, KEY_RIGHTALT},
      {0xE7, KEY_RIGHTMETA},
  };
  for (const auto& r : rows) EXPECT_EQ(evdev_key_code(r.usage), r.code) << "usage 0x" << std::hex << r.usage;
}

TEST(MutterKeys, EveryTypedUsageHasOneKeyAndOthersNone) {
  // Backslash (0x31) and the non-US hash key (0x32) are one key on a PC keyboard.
  EXPECT_EQ(evdev_key_code(0x32), evdev_key_code(0x31));
  std::set<std::uint32_t> codes;
  int typed = 0;
  for (std::uint32_t usage = 0; usage < 0x100; ++usage) {
    const auto code = evdev_key_code(usage);
    EXPECT_EQ(code.has_value(), xkb_key_name(usage).has_value()) << "usage 0x" << std::hex << usage;
    if (!code) continue;
    ++typed;
    if (usage == 0x32) continue;
    EXPECT_TRUE(codes.insert(*code).second) << "two usages on key " << *code;
  }
  EXPECT_EQ(typed, 127);
  EXPECT_FALSE(evdev_key_code(0x1000).has_value());
}

TEST(MutterKeys, ButtonsAsEvdevButtons) {
  EXPECT_EQ(evdev_button(x_button(1)), std::uint32_t(BTN_LEFT));
  EXPECT_EQ(evdev_button(x_button(2)), std::uint32_t(BTN_RIGHT));
  EXPECT_EQ(evdev_button(x_button(3)), std::uint32_t(BTN_MIDDLE));
  EXPECT_EQ(evdev_button(x_button(4)), std::uint32_t(BTN_SIDE));
  EXPECT_EQ(evdev_button(x_button(5)), std::uint32_t(BTN_EXTRA));
  EXPECT_EQ(evdev_button(x_button(6)), 0u);
  EXPECT_EQ(evdev_button(4), 0u);  // X wheel buttons are axis steps, never buttons
}

}  // namespace
}  // namespace vq::input
