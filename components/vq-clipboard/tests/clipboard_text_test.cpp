// Clipboard text from the forms other X clients offer, and ours as Latin-1.
#include "clipboard_text.hpp"

#include <gtest/gtest.h>

#include "vq-clipboard/clipboard_access.hpp"

namespace vq::clipboard {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TextFromUtf8, BadSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                      // overlong "/"
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // beyond U+10FFFF
      {"cut \xE2\x9C", "cut " + r},             // ends inside a character
      {"\xE2\x9C" "x", r + "x"},
      {std::string("up to\0 the zero", 15), "up to"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_from_utf8(bytes(c.in)), c.out) << c.in;
}

TEST(TextFromLatin1, EveryByteIsItsCharacter) {
  EXPECT_EQ(text_from_latin1(bytes("caf\xE9 \xA9")), "caf\xC3\xA9 \xC2\xA9");
  EXPECT_EQ(text_from_latin1(bytes(std::string("a\0b", 3))), "a");
}

TEST(TextReadLimit, CountsTheUtf16FormWithItsTerminatingZero) {
  const std::size_t most = kTextReadLimitUtf16Bytes / 2 - 1;  // 349,525 units
  EXPECT_TRUE(text_from_utf8(bytes(std::string(most, 'x'))));
  EXPECT_FALSE(text_from_utf8(bytes(std::string(most + 1, 'x'))));
  EXPECT_TRUE(text_from_latin1(bytes(std::string(most, 'x'))));
  EXPECT_FALSE(text_from_latin1(bytes(std::string(most + 1, 'x'))));
  // Three UTF-8 bytes, one unit; four bytes, two units.
  std::string bmp;
  for (std::size_t i = 0; i < most; ++i) bmp += "\xE2\x9C\x93";
  EXPECT_TRUE(text_from_utf8(bytes(bmp)));
  std::string astral;
  for (std::size_t i = 0; i < most / 2 + 1; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(text_from_utf8(bytes(astral)));
  // Whatever follows a zero does not count.
  EXPECT_TRUE(text_from_utf8(bytes("ok" + std::string(1, '\0') + std::string(most + 5, 'x'))));
}

TEST(Latin1FromUtf8, CharactersBeyondLatin1BecomeQuestionMarks) {
  EXPECT_EQ(latin1_from_utf8("caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80!"), bytes("caf\xE9 ? ?!"));
  EXPECT_EQ(latin1_from_utf8(""), bytes(""));
}

}  // namespace
}  // namespace vq::clipboard
