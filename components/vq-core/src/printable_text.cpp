/*
 * Drops control characters from UTF-8 text and cuts text to a number of characters, both stepping
 * by the length the lead byte gives, so the input must be valid UTF-8.
 */
#include "vq-core/printable_text.hpp"

#include <algorithm>
#include <cstdint>

namespace vq::core {
namespace {

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

std::size_t sequence_length(unsigned char c) { return c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4; }

}  // namespace

void keep_printable_text(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = sequence_length(c);
    // Controls need at most two bytes: C2 85 decodes to 0x85 and is dropped. Longer sequences keep
    // cp at their lead byte, 0xE0 or more, and pass.
    std::uint32_t cp = c;
    if (n == 2 && i + 1 < text.size()) cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
    if (!is_control(cp)) out.append(text.substr(i, n));
    i += n;
  }
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) i += sequence_length(static_cast<unsigned char>(text[i]));
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace vq::core
