// UTF-8 to Unicode scalar values and back, for the rules that clean texts from outside.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace vq::core {

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// Inclusive ranges of scalar values, and whether a character falls in one of a table's.
struct Range {
  char32_t from, to;
};

template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return c >= r.from && c <= r.to; });
}

}  // namespace vq::core
