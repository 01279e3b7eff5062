/*
 * Pins the text form of a ceiling, a mode word followed by flags of 0 or 1, in both directions:
 * what is written, and which texts are accepted.
 */
#include "vq-core/ceiling.hpp"

#include <gtest/gtest.h>

namespace vq::core {
namespace {

// The fourth flag is written only when set; a fourth 0 is accepted on reading but dropped on
// writing.
TEST(Ceiling, TextFormRoundTripsAndDropsANoFileToken) {
  const Ceiling c{ConsentMode::ask_if_present, true, true, false, false};
  EXPECT_EQ(format_ceiling(c), "ask_if_present 1 1 0");
  EXPECT_EQ(parse_ceiling("ask_if_present 1 1 0"), c);
  const Ceiling all{ConsentMode::always_ask, true, true, true, true};
  EXPECT_EQ(format_ceiling(all), "always_ask 1 1 1 1");
  // Ten letters of the mode plus four times a space and a digit.
  EXPECT_EQ(format_ceiling(all).size(), 18u);
  EXPECT_EQ(parse_ceiling(format_ceiling(all)), all);
  auto no_files = parse_ceiling("notify 1 0 0 0");
  ASSERT_TRUE(no_files);
  EXPECT_FALSE(no_files->allow_file_transfer);
  EXPECT_EQ(format_ceiling(*no_files), "notify 1 0 0");
}

// Flags three and four may be absent. When the first flag is 0, a later 1 is refused.
TEST(Ceiling, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"notify 1 1", true},
      {"  notify\t1  1 \n", true},
      {"always_ask\xc2\xa0" "1 0 1", true},
      {"notify 0 0", true},
      {"notify 1 1 0 1", true},
      {"Notify 1 1", false},
      {"notify 01 1", false},
      {"notify true 1", false},
      {"notify 1", false},
      {"notify 1 1 0 1 1", false},
      {"notify 0 1", false},
      {"notify 0 0 1", false},
      {"notify 0 0 0 1", false},
      {"", false},
      {"sometimes 1 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ceiling(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace vq::core
