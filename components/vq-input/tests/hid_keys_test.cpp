#include "vq-input/hid_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vq::input {
namespace {

// The keys whose translation is easy to get wrong.
TEST(HidKeys, TellingUsagesNameTheirKeys) {
  const struct {
    std::uint32_t usage;
    const char* name;
  } rows[] = {
      {0x04, "AC01"},  // A
      {0x1D, "AB01"},  // Z
      {0x1E, "AE01"},  // 1
      {0x27, "AE10"},  // 0
      {0x28, "RTRN"},  // Enter
      {0x31, "BKSL"},  // Backslash
      {0x32, "BKSL"},  // Non-US #: the same key
      {0x35, "TLDE"},  // Grave
      {0x46, "PRSC"},  // Print Screen
      {0x48, "PAUS"},  // Pause
      {0x53, "NMLK"},  // Num Lock
      {0x54, "KPDV"},  // Keypad /
      {0x58, "KPEN"},  // Keypad Enter
      {0x62, "KP0"},   // Keypad 0
      {0x64, "LSGT"},  // Non-US backslash
      {0x65, "COMP"},  // Application
      {0x67, "KPEQ"},  // Keypad =
      {0x68, "FK13"},  // F13
      {0x72, "FK23"},  // F23
      {0x73, "FK24"},  // F24
      {0x7F, "MUTE"},  {0x80, "VOL+"}, {0x81, "VOL-"},
      {0x87, "AB11"},  // International 1 (Ro)
      {0x88, "HKTG"},  // International 2 (Katakana/Hiragana)
      {0x89, "AE13"},  // International 3 (Yen)
      {0x8A, "HENK"},  {0x8B, "MUHE"},
      {0xE0, "LCTL"},  {0xE1, "LFSH"}, {0xE2, "LALT"}, {0xE3, "LWIN"},
      {0xE4, "RCTL"},  {0xE5, "RTSH"}, {0xE6, "RALT"}, {0xE7, "RWIN"},
  };
  for (const auto& row : rows) {
    const auto name = xkb_key_name(row.usage);
    ASSERT_TRUE(name.has_value()) << std::hex << row.usage;
    EXPECT_EQ(*name, row.name) << std::hex << row.usage;
  }
}

// Exactly the listed ranges are keys; everything else types nothing.
TEST(HidKeys, CoverageIsTheListedRanges) {
  auto covered = [](std::uint32_t u) {
    return (u >= 0x04 && u <= 0x65) || (u >= 0x67 && u <= 0x73) || (u >= 0x7F && u <= 0x81) ||
           (u >= 0x87 && u <= 0x8B) || (u >= 0xE0 && u <= 0xE7);
  };
  int count = 0;
  std::set<std::string> names;
  for (std::uint32_t u = 0; u < 0x200; ++u) {
    const auto name = xkb_key_name(u);
    EXPECT_EQ(name.has_value(), covered(u)) << std::hex << u;
    if (name) {
      ++count;
      names.insert(std::string(*name));
    }
  }
  EXPECT_EQ(count, 127);
  EXPECT_EQ(names.size(), 126u);  // only backslash and non-US # share a key
  EXPECT_FALSE(xkb_key_name(0xFFFFFFFF));
}

}  // namespace
}  // namespace vq::input
