// UTF-8 to Unicode scalar values and back, for the rules that clean texts from outside.
#pragma once

#include <string>
#include <string_view>

namespace vq::core {

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

}  // namespace vq::core
