// The one rule for every name a person reads (technicians, participants, organizations), from
// whatever source: what cannot be seen or reorders text goes, and the length is capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::core {

inline constexpr std::size_t kDisplayNameChars = 64;

// Drops control, format and invisible characters (zero-width ones, bidirectional controls and
// isolates, tags, variation selectors, fillers), turns line breaks and other spaces into one
// space, keeps at most two combining marks on a character, trims, and cuts a longer text to
// max_chars scalar values, the last of them an ellipsis. Bytes that are not UTF-8 become U+FFFD.
std::string display_name(std::string_view text, std::size_t max_chars = kDisplayNameChars);

// Whether a character is one that display_name drops.
bool is_invisible_character(char32_t c) noexcept;

}  // namespace vq::core
