// Clipboard text in the forms X clients exchange: UTF-8 (UTF8_STRING, text/plain;charset=utf-8)
// and ISO Latin-1 (STRING).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::clipboard {

// Text another client offered as UTF-8, up to its first zero byte; byte sequences that are not
// UTF-8 become U+FFFD. None when the text's UTF-16 form with a terminating zero would take more
// than kTextReadLimitUtf16Bytes.
std::optional<std::string> text_from_utf8(std::span<const std::uint8_t> bytes);
// The same for text offered as Latin-1 (STRING).
std::optional<std::string> text_from_latin1(std::span<const std::uint8_t> bytes);

// Our text as STRING: characters beyond U+00FF become "?".
std::vector<std::uint8_t> latin1_from_utf8(std::string_view utf8);

}  // namespace vq::clipboard
