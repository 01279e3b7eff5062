#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vq-app/shell/support_code.hpp"

namespace {

using vq::app::shell::parse_support_code;
using vq::app::shell::support_code_from_file_name;

const std::optional<std::string> kCode = "1234567890";
const std::optional<std::string> kNone = std::nullopt;

TEST(ParseSupportCode, CollectsExactlyTenDigits) {
  const struct {
    const char* text;
    std::optional<std::string> code;
  } cases[] = {
      {"1234567890", kCode},
      {"123 456 7890", kCode},
      {"123-456_7890", kCode},
      {"123\xC2\xA0" "456\xC2\xA0" "7890", kCode},        // no-break spaces inside
      {" \t\n1234567890\xE2\x80\x83\r", kCode},            // white space round it
      {"\xE3\x80\x80" "1234567890", kCode},                // ideographic space before
      {"123456789", kNone},
      {"12345678901", kNone},
      {"", kNone},
      {"   ", kNone},
      {"123 456 789x", kNone},
      {"123.456.7890", kNone},
      {"123\t456 7890", kNone},                            // tab only round the code
      {"\xD9\xA1" "234567890", kNone},                     // an Arabic-Indic digit is no ASCII digit
      {"\xEF\xBC\x91" "234567890", kNone},                 // full-width digit
      {"1234567890\xFF", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_support_code(c.text), c.code) << c.text;
}

TEST(SupportCodeFromFileName, ReadsTheCodeTheDownloadCarries) {
  const struct {
    const char* path;
    std::optional<std::string> code;
  } cases[] = {
      {"/home/a/Downloads/Velmarquin-123 456 7890 (2)", kCode},
      {"/home/a/Downloads/VELMARQUIN_123-456-7890 (12).EXE", kCode},
      {"Velmarquin-1234567890", kCode},
      {"velmarquin1234567890", kCode},
      {"Velmarquin-1234567890.exe", kCode},
      {"Velmarquin - 123 456 7890  (999)  ", kCode},
      {"Velmarquin_-_1234567890(1)", kCode},
      {"/opt/x/Velmarquin-1234567890\xC2\xA0", kCode},  // ends in white space
      // No code.
      {"/home/a/Downloads/Velmarquin (1)", kNone},
      {"Velmarquin", kNone},
      {"Velmarquin-123456789", kNone},
      {"Velmarquin-1234567890 (1234)", kNone},  // no copy number: the parenthesis refuses
      {"Velmarquin-1234567890 ()", kNone},
      {"Velmarquin-1234567890 (1a)", kNone},
      {"Velmarquin-1234567890 (", kNone},
      {"Velmarquin-1234567890 (2)(3)", kNone},
      {"MyVelmarquin-1234567890", kNone},
      {"Velmarquin-1234567890.exe.part", kNone},
      {"Velmarquin-1234567890.app", kNone},
      {"/home/Velmarquin-1234567890/vq-app", kNone},  // only the file name counts
      {"/home/a/", kNone},
      {"", kNone},
      {"Velmarqu\xC3\xAFn-1234567890", kNone},  // a non-ASCII letter is not lower-cased into the word
      {"VELMARQU\xC3\x8FN-1234567890", kNone},
      {"Velmarquin-12345\xFF" "67890", kNone},  // an invalid byte becomes U+FFFD and refuses
  };
  for (const auto& c : cases) EXPECT_EQ(support_code_from_file_name(c.path), c.code) << c.path;
}

}  // namespace
