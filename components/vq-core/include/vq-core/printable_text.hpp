// Text from outside made safe to show or log: control characters left out.
#pragma once

#include <string>
#include <string_view>

namespace vq::core {

// Appends every character of the UTF-8 text except C0 and C1 controls and DEL.
void keep_printable_text(std::string& out, std::string_view text);

// At most the first `count` characters (code points) of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace vq::core
