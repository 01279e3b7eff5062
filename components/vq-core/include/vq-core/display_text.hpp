// The one rule for every name a person reads (technicians, participants, organizations), from
// whatever source: what cannot be seen or reorders text goes, and the length is capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::core {

inline constexpr std::size_t kDisplayNameChars = 64;

// Shown where characters that cannot be seen were taken out from between two visible ones, so
// that "Micro<zero width space>soft" never reads as the name it imitates.
inline constexpr std::string_view kRemovedMark = "\uFFFD";

// What a person reads when nothing of a name is left to show.
inline constexpr std::string_view kUnnamedTechnician = "Unnamed technician";
inline constexpr std::string_view kUnnamedOrganization = "Unnamed organization";

// Drops control, format and invisible characters (zero-width ones, bidirectional controls and
// isolates, tags, variation selectors), leaving kRemovedMark where they stood between two
// visible characters; turns line breaks, other spaces and blank-looking characters (fillers,
// the Braille blank) into one space; keeps at most two combining marks on a character; trims;
// and cuts a longer text to max_chars scalar values, the last of them an ellipsis. Bytes that
// are not UTF-8 become U+FFFD. The result may be empty.
std::string display_name(std::string_view text, std::size_t max_chars = kDisplayNameChars);

// display_name, or `fallback` when nothing visible is left: the form for every name shown
// beside a question or a decision.
std::string display_name_or(std::string_view text, std::string_view fallback,
                            std::size_t max_chars = kDisplayNameChars);

// Whether a character is one that display_name drops.
bool is_invisible_character(char32_t c) noexcept;

}  // namespace vq::core
