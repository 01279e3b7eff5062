// The technician's keys by USB HID keyboard usage (page 7), and the XKB key names that stand for
// them in a keymap, so that the key code of the keymap in use can be looked up by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vq::input {

// The XKB name (as in the keycodes of a keymap, such as "AC01" for A) of a usage, or none when
// the usage is not a key we type. 127 usages are covered: 0x04-0x65, 0x67-0x73, 0x7F-0x81,
// 0x87-0x8B and the modifiers 0xE0-0xE7.
std::optional<std::string_view> xkb_key_name(std::uint32_t usage);

inline constexpr std::uint32_t kFirstModifierUsage = 0xE0;  // Left Control
inline constexpr std::uint32_t kLastModifierUsage = 0xE7;   // Right GUI

}  // namespace vq::input
