/*
 * Runs log_excerpt over a table of texts and limits and compares the single line it returns, in
 * which control characters are escaped and a cut text is followed by its full size.
 */
#include <gtest/gtest.h>

#include <string>

#include "rules.hpp"

namespace vq::shell {
namespace {

TEST(LogExcerpt, OneShortEscapedLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string line;
  };
  // The limit counts characters and the reported size counts bytes: three two-byte letters with
  // limit 2 keep two letters, four bytes, and report 6.
  const Case cases[] = {
      {"plain text stays", "Could not convert argument", 40, "Could not convert argument"},
      {"line breaks and tabs", "a\nb\r\tc", 40, "a\\nb\\x0d\\tc"},
      {"escape and DEL", std::string("\x1b[31m\x7f", 6), 40, "\\x1b[31m\\x7f"},
      {"backslashes are doubled, so an escape cannot be forged", "\\n", 40, "\\\\n"},
      {"C1 controls", "x\xc2\x85y\xc2\xa0z", 40, "x\\u0085y\xc2\xa0z"},
      {"other letters stay whole", "na\xc3\xafve \xe2\x82\xac", 40, "na\xc3\xafve \xe2\x82\xac"},
      {"cut with the whole size", std::string(1 << 20, 'x'), 5, "xxxxx ... (1048576 bytes)"},
      {"cut between characters, never inside one", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9 ... (6 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_excerpt(c.text, c.limit), c.line);
  }
}

}  // namespace
}  // namespace vq::shell
