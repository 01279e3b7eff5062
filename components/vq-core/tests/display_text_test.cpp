/*
 * Exercises the cleaning of names for display on UTF-8 strings whose trouble is mostly invisible,
 * so the inputs are spelled as escapes. The first test drives a table of input and expected output
 * through display_name, and feeds each expected output back in to show that a cleaned name passes
 * unchanged. The others cover the fallback for names with nothing left to show and the cut at a
 * length limit. The tests share no state, so their order does not matter.
 */
#include "vq-core/display_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vq::core::display_name;

// The count is of pieces, not bytes: 63 copies of U+00E9 are 63 characters but 126 bytes, which
// lets the tests below tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// What cannot be seen goes; where it stood between two visible characters a mark shows that
// something was taken out, so that a name never reads as the one it imitates.
TEST(DisplayName, DropsWhatCannotBeSeenOrReordersText) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Ada Lovelace", "Ada Lovelace"},
      {"a zero-width space inside a word is marked", "Micro\u200Bsoft Support", "Micro\uFFFDsoft Support"},
      {"a soft hyphen inside a word is marked", "Micro\u00ADsoft", "Micro\uFFFDsoft"},
      {"a run of them is one mark", "Micro\u200B\u200C\u2060\uFEFFsoft", "Micro\uFFFDsoft"},
      {"beside a space or at the ends nothing is marked", "\u200BAda\u200B Love\u200E \u2060lace\uFEFF", "Ada Love lace"},
      {"a right-to-left override", "Support\u202E deifirev", "Support deifirev"},
      {"isolates and marks between letters", "\u2066a\u2069\u200Eb\u200F\u061C", "a\uFFFDb"},
      {"byte-order mark, joiners, soft hyphen", "\uFEFFa\u200Cb\u200Dc\u00ADd\u2060", "a\uFFFDb\uFFFDc\uFFFDd"},
      {"tags and variation selectors", "a\U000E0041\uFE0Fb\U000E0100", "a\uFFFDb"},
      {"a variation selector before a space", "\u2615\uFE0F Team", "\u2615 Team"},
      {"fillers are blanks", "\u3164\u115Fa\uFFA0b", "a b"},
      {"Braille blanks are blanks", "\u2800\u2800\u2800", ""},
      {"a Braille blank between words is a space", "Ada\u2800\u2800Lovelace", "Ada Lovelace"},
      {"controls", "a\x01" "b\x1b[31m\x7f", "a\uFFFDb\uFFFD[31m"},
      {"line breaks and wide spaces are one space", " a\n\r\t\u2028b\u3000\u00A0 c ", "a b c"},
      {"at most two marks on a character", "e\u0301\u0302\u0303\u0304x", "e\u0301\u0302x"},
      {"a mark with nothing to sit on", "\u0301a", "a"},
      {"not UTF-8", "a\xff" "b", "a\uFFFD" "b"},
      {"nothing visible", "\u200B\u202E \u3164\u2800", ""},
      {"other scripts stay", "\u00C9milie \u5F20\u4F1F \u0645\u062D\u0645\u062F", "\u00C9milie \u5F20\u4F1F \u0645\u062D\u0645\u062F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.in), c.out) << c.what;
    // The expected text goes in as input here, so marks, kept accents and collapsed spaces must
    // all survive a second pass. Otherwise a name cleaned twice on its way to the screen would
    // change.
    EXPECT_EQ(display_name(c.out), c.out) << c.what << ": the rule is stable";
  }
}

// A name beside a question or a decision is never empty.
TEST(DisplayName, NothingLeftToShowReadsAsTheFallback) {
  using vq::core::display_name_or;
  using vq::core::kUnnamedOrganization;
  using vq::core::kUnnamedTechnician;
  EXPECT_EQ(display_name_or("", kUnnamedTechnician), "Unnamed technician");
  EXPECT_EQ(display_name_or("\u200B\u200B", kUnnamedTechnician), "Unnamed technician");
  EXPECT_EQ(display_name_or("\u2800\u2800\u2800", kUnnamedOrganization), "Unnamed organization");
  EXPECT_EQ(display_name_or("\u202E\u3164 \n", kUnnamedOrganization), "Unnamed organization");
  // The fallback stays out as soon as one visible character is left, and what comes back is the
  // cleaned name, not the raw one.
  EXPECT_EQ(display_name_or(" Tess\u200B ", kUnnamedTechnician), "Tess");
}

TEST(DisplayName, LongNamesEndInAnEllipsisAt64Characters) {
  EXPECT_EQ(display_name(repeat("a", 64)), repeat("a", 64));
  // The ellipsis counts towards the limit: 65 characters become 63 plus the ellipsis, 64 in all,
  // while exactly 64 above stay whole.
  EXPECT_EQ(display_name(repeat("a", 65)), repeat("a", 63) + "\u2026");
  EXPECT_EQ(display_name(repeat("\u00E9", 3000)), repeat("\u00E9", 63) + "\u2026");
  // Invisible characters do not count, and a cut never leaves a trailing space.
  EXPECT_EQ(display_name(repeat("\u200B", 500) + repeat("b", 64)), repeat("b", 64));
  // These are 73 characters. Keeping 63 would end in the space, which is dropped before the
  // ellipsis goes on, so the result has 62 letters and 63 characters.
  EXPECT_EQ(display_name(repeat("c", 62) + " " + repeat("d", 10)), repeat("c", 62) + "\u2026");
  EXPECT_EQ(display_name("abcdef", 4), "abc\u2026");
  // The rule is stable.
  const auto once = display_name(repeat("x\u0301\u0302\u0303 ", 40));
  // Each piece loses its third accent, and forty pieces are too long whether or not accents count,
  // so this second pass meets a name that was both thinned and cut.
  EXPECT_EQ(display_name(once), once);
}

}  // namespace
